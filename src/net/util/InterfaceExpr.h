#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"

// Turns the interface names and link addresses of an expression into their
// addresses, from one snapshot of the interface table taken at the first
// look-up and kept for the resolver's life. One owner; no lock.
class InterfaceResolver {
 public:
  virtual ~InterfaceResolver() = default;
  // The addresses of the interface whose name or link address is name, or
  // NoMatch (logged) when none is.
  virtual const NetworkInterfaces::AddressSet& Resolve(const std::string& name);
  const NetworkInterfaces::InterfaceMap& Interfaces();
  // One entry of two family-none addresses: matches no address.
  static const NetworkInterfaces::AddressSet& NoMatch();

 private:
  std::optional<NetworkInterfaces::InterfaceMap> snapshot_;
};

// A node of a parsed bind or LAN expression ("em0 | 10.0.0.0/8 &
// !10.1.0.0/16"); leaves are subnets. A root of kind None stands for no
// expression: an empty text or one that failed to parse (logged). Immutable
// once parsed; owns its subtree.
class InterfaceExpr {
 public:
  enum Kind : uint8_t { Or = 0, And = 1, Not = 2, Match = 3, None = 6 };
  // Longer texts fail with "syntax error": matching and freeing recurse
  // over the tree.
  static constexpr size_t kMaxTextSize = 4096;

  InterfaceExpr() = default;
  InterfaceExpr(InterfaceExpr&&) = default;
  InterfaceExpr& operator=(InterfaceExpr&&) = default;

  // The expression's tree; kind None, after "Failed parsing %S: %S", when
  // the text is empty or wrong.
  static InterfaceExpr Parse(std::string_view text, InterfaceResolver& resolver);
  // Whether address matches; not for a None root.
  bool Matches(const SockAddr& address) const;
  // The older list form ("192.168.1.0/24, 10.0.0.1") as an expression
  // ("192.168.1.0/24 | 10.0.0.1"); may be empty.
  static std::string ConvertLegacyList(std::string_view text);

  Kind GetKind() const { return kind_; }
  const SockAddr& GetNetwork() const { return network_; }
  const SockAddr& GetMask() const { return mask_; }

 private:
  friend class InterfaceExprParser;

  Kind kind_ = None;
  SockAddr network_ = SockAddr::Any(true);
  SockAddr mask_ = SockAddr::Any(true);
  std::unique_ptr<InterfaceExpr> left_;
  std::unique_ptr<InterfaceExpr> right_;
};

// 0 when text may be stored as bind_interface (empty, an expression, or an
// older list that converts to one), else 4.
int ValidateBindInterface(const char* text);
