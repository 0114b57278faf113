/*
 * Parses bind and LAN expressions into trees of subnets and tests addresses against them.
 * InterfaceExprParser::Run moves tokens onto an operand and an operator stack, Reduce joins the
 * top operands into a node, and ParseOperand makes the leaves, asking the InterfaceResolver for
 * what is not a literal address. InterfaceExpr::Parse turns a failure into a logged root of kind
 * None, which callers test for before Matches, as that asserts on it. The older list form is first
 * rewritten as an expression and then takes the same path.
 */
#include "net/util/InterfaceExpr.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// Token classes; the previous-token state uses the same numbers, and 6 for
// nothing yet.
constexpr uint8_t kOr = 0;
// The values double as precedence, a higher one binding tighter, and the first three equal
// InterfaceExpr::Kind, so that Reduce can cast an operator to a kind. Renumbering breaks both.
constexpr uint8_t kAnd = 1;
constexpr uint8_t kNot = 2;
constexpr uint8_t kOperand = 3;
constexpr uint8_t kOpen = 4;
constexpr uint8_t kClose = 5;
constexpr uint8_t kNothing = 6;

uint8_t ClassOf(char c) {
  switch (c) {
    case '|':
      return kOr;
    case '&':
      return kAnd;
    case '!':
      return kNot;
    case '(':
      return kOpen;
    case ')':
      return kClose;
    default:
      return kOperand;
  }
}

bool IsSpace(char c) {
  // isspace is undefined for negative values, which bytes above 0x7F have where char is signed;
  // hence the cast.
  return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

const NetworkInterfaces::AddressSet& InterfaceResolver::NoMatch() {
  // Static, so the reference Resolve returns on a miss stays valid for as long as any holder needs
  // it.
  static const NetworkInterfaces::AddressSet kNoMatch = {{SockAddr(), SockAddr()}};
  return kNoMatch;
}

const NetworkInterfaces::InterfaceMap& InterfaceResolver::Interfaces() {
  // A listing that failed leaves an empty map, which is kept like any other: this resolver does
  // not try again.
  if (!snapshot_) snapshot_ = NetworkInterfaces::List();
  return *snapshot_;
}

const NetworkInterfaces::AddressSet& InterfaceResolver::Resolve(const std::string& name) {
  for (const auto& [interfaceName, entry] : Interfaces()) {
    if (interfaceName == name || entry.linkAddress == name) return entry.addresses;
  }
  LogMessage(LogCategory::kNetwork | LogCategory::kDetail29,
             "unknown entity %S, replaced with no-match", name.c_str());
  return NoMatch();
}

// The two-stack operator-precedence parser of one expression text. A failure
// keeps its message and ends the parse.
class InterfaceExprParser {
 public:
  using Node = std::unique_ptr<InterfaceExpr>;

  InterfaceExprParser(std::string_view text, InterfaceResolver& resolver)
      : text_(text), resolver_(resolver) {}

  bool Run();
  // Only after Run has returned true, when exactly one operand is left; on an empty stack back()
  // is undefined.
  Node TakeResult() { return std::move(operands_.back()); }
  const std::string& GetError() const { return error_; }

  // The tree of one operand token; null, with the error, when it is wrong.
  static Node ParseOperand(std::string_view token, InterfaceResolver& resolver, std::string* error);

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool Reduce(uint8_t op);
  void SkipSpace() {
    while (position_ < text_.size() && IsSpace(text_[position_])) ++position_;
  }
  static bool ParseMask(std::string_view piece, const SockAddr& address, SockAddr* mask);
  static Node Expand(const NetworkInterfaces::AddressSet& addresses);

  // A view, not a copy: the text, like the resolver, must outlive the parser.
  std::string_view text_;
  InterfaceResolver& resolver_;
  size_t position_ = 0;
  uint8_t previous_ = kNothing;
  std::vector<Node> operands_;
  std::vector<uint8_t> operators_;
  std::string error_;
};

bool InterfaceExprParser::Run() {
  if (text_.size() > InterfaceExpr::kMaxTextSize) return Fail("syntax error");
  SkipSpace();
  if (position_ == text_.size()) return Fail("expected operand: <end>");
  while (position_ < text_.size()) {
    const uint8_t cls = ClassOf(text_[position_]);
    if (cls == kOperand) {
      const size_t start = position_;
      // An operand ends at white space or at an operator character, so "em0|em1" gives the same
      // three tokens as "em0 | em1".
      while (position_ < text_.size() && !IsSpace(text_[position_]) &&
             ClassOf(text_[position_]) == kOperand) {
        ++position_;
      }
      const std::string_view token = text_.substr(start, position_ - start);
      // Parentheses do not change previous_, so "a (b)" is refused here just as "a b" is.
      if (previous_ == kOperand) return Fail("expected operator before: " + std::string(token));
      previous_ = kOperand;
      Node node = ParseOperand(token, resolver_, &error_);
      if (!node) return false;
      operands_.push_back(std::move(node));
    } else if (cls == kOr || cls == kAnd) {
      // Catches an operator right after another. A leading one, as in "| a", passes because
      // previous_ is still kNothing, and fails later in Reduce for want of a second operand.
      if (previous_ <= kNot)
        return Fail("expected operand: " + std::string(text_.substr(position_)));
      previous_ = cls;
      // Operators of equal or higher precedence that are waiting are reduced first. In "a & b | c"
      // the & (1) is reduced when | (0) arrives, giving (a & b) | c; in "a | b & c" the | stays
      // until after the &. An open parenthesis, being above kNot, stops the loop.
      while (!operators_.empty() && operators_.back() >= cls && operators_.back() <= kNot) {
        const uint8_t op = operators_.back();
        operators_.pop_back();
        if (!Reduce(op)) return false;
      }
      operators_.push_back(cls);
      ++position_;
    } else if (cls == kNot) {
      previous_ = kNot;
      while (!operators_.empty() && operators_.back() == kNot) {
        operators_.pop_back();
        if (!Reduce(kNot)) return false;
      }
      operators_.push_back(kNot);
      ++position_;
    } else if (cls == kOpen) {
      operators_.push_back(kOpen);
      ++position_;
    } else {
      ++position_;
      // Reduces back to the matching open parenthesis, which is dropped; running out of operators
      // means there was none.
      while (true) {
        if (operators_.empty()) return Fail("syntax error, unmatched paren");
        const uint8_t op = operators_.back();
        operators_.pop_back();
        if (op == kOpen) break;
        if (!Reduce(op)) return false;
      }
    }
    SkipSpace();
  }
  if (previous_ != kOperand) return Fail("expected operand: <end>");
  while (!operators_.empty()) {
    const uint8_t op = operators_.back();
    operators_.pop_back();
    if (!Reduce(op)) return false;
  }
  // Two operands can remain when no binary operator joined them: "a !b" reaches this point with a
  // and !b on the stack.
  if (operands_.size() != 1) return Fail("syntax error");
  return true;
}

bool InterfaceExprParser::Reduce(uint8_t op) {
  // An open parenthesis that was never closed is still on the operator stack at the end of the
  // text and is refused here.
  if (op > kNot) return Fail("syntax error");
  const size_t needed = op == kNot ? 1 : 2;
  if (operands_.size() < needed) return Fail("syntax error, no enough operands");
  Node node = std::make_unique<InterfaceExpr>();
  node->kind_ = static_cast<InterfaceExpr::Kind>(op);
  // The top of the stack is the later operand, so "a | b" stores b on the left and a on the right.
  // For Or and And the result is the same; Not uses the left side alone.
  node->left_ = std::move(operands_.back());
  operands_.pop_back();
  if (op != kNot) {
    node->right_ = std::move(operands_.back());
    operands_.pop_back();
  }
  operands_.push_back(std::move(node));
  return true;
}

bool InterfaceExprParser::ParseMask(std::string_view piece, const SockAddr& address,
                                    SockAddr* mask) {
  bool digits = !piece.empty();
  for (const char c : piece) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Ten digits always fit in 64 bits, so the conversion cannot overflow before the range check.
    if (piece.size() > 10) return false;
    const uint64_t length = strtoull(std::string(piece).c_str(), nullptr, 10);
    const uint64_t maximum = address.GetFamily() == SockAddr::kFamilyIPv4 ? 32 : 128;
    if (length < 1 || length > maximum) return false;
    *mask = address.PrefixMask(static_cast<int>(length));
    return true;
  }
  bool ok = false;
  *mask = SockAddr::Parse(piece.data(), piece.size(), &ok);
  return ok;
}

InterfaceExprParser::Node InterfaceExprParser::Expand(
    const NetworkInterfaces::AddressSet& addresses) {
  Node tree;
  for (const NetworkInterfaces::AddressEntry& entry : addresses) {
    Node leaf = std::make_unique<InterfaceExpr>();
    leaf->kind_ = InterfaceExpr::Match;
    leaf->network_ = SockAddr::Masked(entry.netmask, entry.address);
    leaf->mask_ = entry.netmask;
    if (!tree) {
      tree = std::move(leaf);
      continue;
    }
    Node join = std::make_unique<InterfaceExpr>();
    join->kind_ = InterfaceExpr::Or;
    join->left_ = std::move(tree);
    join->right_ = std::move(leaf);
    tree = std::move(join);
  }
  // An interface without addresses matches nothing, as an unknown name does.
  return tree ? std::move(tree) : Expand(InterfaceResolver::NoMatch());
}

InterfaceExprParser::Node InterfaceExprParser::ParseOperand(std::string_view token,
                                                            InterfaceResolver& resolver,
                                                            std::string* error) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= token.size()) {
    size_t end = token.find('/', start);
    if (end == std::string_view::npos) end = token.size();
    if (end > start) pieces.push_back(token.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty() || pieces.size() > 2) {
    *error = "unrecognized token: " + std::string(token);
    return nullptr;
  }
  bool ok = false;
  const SockAddr address = SockAddr::Parse(pieces[0].data(), pieces[0].size(), &ok);
  // An unknown name is not an error: it becomes a leaf that matches nothing, and the rest of the
  // expression stays in force.
  if (!ok) return Expand(resolver.Resolve(std::string(pieces[0])));
  // Without a mask piece the leaf stands for exactly this one address.
  SockAddr mask = address.FullMask();
  if (pieces.size() == 2 && !ParseMask(pieces[1], address, &mask)) {
    *error = "unrecognized token: " + std::string(pieces[1]);
    return nullptr;
  }
  Node leaf = std::make_unique<InterfaceExpr>();
  leaf->kind_ = InterfaceExpr::Match;
  leaf->mask_ = mask;
  leaf->network_ = SockAddr::Masked(mask, address);
  return leaf;
}

InterfaceExpr InterfaceExpr::Parse(std::string_view text, InterfaceResolver& resolver) {
  InterfaceExprParser parser(text, resolver);
  // The root is moved out of its node and takes its subtrees along, so nothing in the result
  // refers to the parser.
  if (parser.Run()) return std::move(*parser.TakeResult());
  const std::string expression(text);
  LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "Failed parsing %S: %S",
             expression.c_str(), parser.GetError().c_str());
  return InterfaceExpr();
}

bool InterfaceExpr::Matches(const SockAddr& address) const {
  switch (kind_) {
    case Or:
      return left_->Matches(address) || right_->Matches(address);
    case And:
      return left_->Matches(address) && right_->Matches(address);
    case Not:
      return !left_->Matches(address);
    case Match:
      return SockAddr::MatchesMasked(address, network_, mask_);
    default:
      ASSERT_FATAL();
  }
}

std::string InterfaceExpr::ConvertLegacyList(std::string_view text) {
  const auto isAddressChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == '/' || c == ':' || c == '[' || c == ']';
  };
  InterfaceResolver resolver;
  std::string converted;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && !isAddressChar(text[position])) ++position;
    const size_t start = position;
    while (position < text.size() && isAddressChar(text[position])) ++position;
    if (position == start) continue;
    const std::string_view token = text.substr(start, position - start);
    std::string error;
    if (!InterfaceExprParser::ParseOperand(token, resolver, &error)) continue;
    if (!converted.empty()) converted += " | ";
    converted += token;
  }
  return converted;
}

int ValidateBindInterface(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  InterfaceResolver resolver;
  if (InterfaceExpr::Parse(text, resolver).GetKind() != InterfaceExpr::None) return 0;
  const std::string converted = InterfaceExpr::ConvertLegacyList(text);
  // When no token was usable the converted text is empty, which parses to None and so ends in the
  // error code.
  if (InterfaceExpr::Parse(converted, resolver).GetKind() != InterfaceExpr::None) return 0;
  return 4;
}
