#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fixed set of secret values and the one pass that replaces each occurrence
// of any of them in a text by "***". Built once, then only read: any number of
// threads may mask with one matcher at the same time.
//
// A value is found however a text breaks it: the scan reads the text's
// letters through the separators that a log, a service or a wrapped key puts
// inside a value (CR, LF, blanks, the "?" the log writes for a control byte,
// the escapes "\n", "\r", "\t", "\u000a", "\x0a", "\012", "\0", "%0A",
// "&#10;", "&shy;" and their kin, percent-encoded again too ("%250A",
// "%5Cn"), a backslash that continues a line, the blanks and invisible
// characters beyond ASCII such as U+00A0, U+00AD, U+200B and U+2028, raw or
// escaped), it reads the escapes of a value's own characters as what they
// stand for (a service may escape any of them: "%41" or "%2f" with digits of
// either case, "\u0041", "\x41", "\/", "&#65;", "&amp;", "%2541"; another
// named entity is a mark), and values written in Base32 or hexadecimal,
// which anyone reads case-blind, are compared without regard to case. What
// is replaced runs from the value's first character to its last, the
// separators and escapes between them included.
//
// A value cut into pieces is masked piece by piece: any run of kPieceLetters
// of a value's letters and digits (kHexPieceLetters of a hexadecimal value;
// code points of any script for a value with letters beyond ASCII),
// read as a person reads it, through gaps of up to kPieceGap other characters
// (a "-" between every letter, two JSON strings, two elements, a word between
// halves), the text both as it stands and with its escapes read. A run made
// only of a word's letters (small letters, the first perhaps a capital) of a
// value that keeps its case is no piece on its own where the text holds its
// letters side by side, so that a value chosen by a person does not mask
// every word it shares seven letters with; read through a gap or an escape,
// next to a piece, or standing as a word of its own that begins or ends the
// value (the rest of the value may stand in the next line), it is masked.
//
// The scan is a multi-pattern Horspool (Wu-Manber, blocks of three bytes)
// over the text with its separators left out: a window as long as the
// shortest value slides over it, and the last three bytes of the window say
// how far it may jump; the values are compared only where those bytes end the
// shortest value's prefix of one of them. A line that holds no value costs
// one pass that drops its separators and about one table look-up per window
// length of its bytes.
class LogSecretMatcher {
 public:
  // What stands in for a value in a masked text.
  static constexpr char kMask[] = "***";
  static constexpr size_t kMaskLength = sizeof(kMask) - 1;
  // The shortest value a matcher takes, separators left out; a longer mask
  // than value could not be written in place.
  static constexpr size_t kLeastLength = 4;
  // The shortest value compared without regard to case where its letters
  // allow: a short word of capitals is ordinary text in lower case.
  static constexpr size_t kLeastCaseBlindLength = 16;
  // The shortest run of a value's letters and digits masked as a piece of it,
  // of a hexadecimal value's, and the most characters that are neither
  // letters nor digits read through inside one.
  static constexpr size_t kPieceLetters = 7;
  static constexpr size_t kHexPieceLetters = 12;
  static constexpr size_t kPieceGap = 6;

  // values: each at least kLeastLength bytes long once its separators are
  // left out (shorter ones are dropped).
  explicit LogSecretMatcher(std::vector<std::string> values);
  LogSecretMatcher(const LogSecretMatcher&) = delete;
  LogSecretMatcher& operator=(const LogSecretMatcher&) = delete;
  // Wipes the copies of the values.
  ~LogSecretMatcher();

  // Replaces, left to right, every occurrence of a value in the length bytes
  // at text (the longest where several begin at one byte) by kMask, then
  // every piece of one, moving the rest down; the new length. Nothing is
  // written when no value occurs.
  size_t Mask(char* text, size_t length) const;

  // The length of the separator that begins at text (rest bytes readable
  // there); 0 where none does.
  static size_t SeparatorAt(const char* text, size_t rest);

 private:
  static constexpr size_t kBlock = 3;
  static constexpr size_t kTableBits = 15;
  static constexpr size_t kTableSize = size_t{1} << kTableBits;
  static_assert(kTableBits <= 16, "a block's hash is kept in 16 bits");

  struct Value {
    // Separators left out; in lower case when caseBlind.
    std::string letters;
    bool caseBlind = false;
  };

  // The hash of the block that ends at end, its letters in lower case.
  static size_t BlockHash(const char* end);
  // The longest value that begins at start in the length bytes at text and
  // whose window ends in the block of hash; 0 when none does.
  size_t LongestAt(const char* text, size_t length, size_t start, size_t hash) const;
  // The values' occurrences in the length bytes at text, as pairs of first
  // and end offsets, appended to found.
  void Find(const char* text, size_t length, std::vector<std::pair<size_t, size_t>>& found) const;
  // The same in a text that holds no escape, as byte spans of it.
  void FindInPlace(const char* text, size_t length,
                   std::vector<std::pair<size_t, size_t>>& spans) const;
  // Whole values masked; the new length.
  size_t MaskWhole(char* text, size_t length) const;
  // The pieces' keys of value's letters added to pieces_.
  void AddPieces(const Value& value);
  // The pieces of a value with letters beyond ASCII, as code points, added
  // to the wide sets; into keys, the wide pieces' keys.
  void AddWidePieces(const Value& value, std::vector<uint64_t>& marks,
                     std::vector<uint64_t>& words);
  // The byte spans of the wide pieces in the length bytes at text (its
  // escapes read), appended to spans.
  void FindWidePieces(const char* text, size_t length,
                      std::vector<std::pair<size_t, size_t>>& spans) const;
  void AddPiece(uint64_t key, bool marks);
  // Whether the count bytes of letters at word (kPieceLetters or more) are
  // the first or the last letters and digits of a value that keeps its case
  // (wide: its characters read as code points, beyond ASCII too).
  bool BeginsOrEndsAValue(const char* word, size_t count, bool wide) const;
  // 0 where no value has the piece of key, 1 where one has, 2 where it is
  // a piece on its own.
  unsigned PieceAt(uint64_t key) const;
  // Whether the length bytes at text, read as they stand, may hold a piece;
  // false for most texts.
  bool MayHoldPiece(const char* text, size_t length) const;
  // The same for a text with escapes, read as what they stand for (its
  // separators left out, as the pieces' reading does).
  bool MayHoldPieceRead(const char* text, size_t length) const;
  // The byte spans of the pieces in the length bytes at text, appended to
  // spans in order: with its escapes read (decode) or as it stands.
  void FindPieces(const char* text, size_t length, bool decode,
                  std::vector<std::pair<size_t, size_t>>& spans) const;

  // A set of a few thousand keys (none 0) that answers most absent keys from
  // a filter small enough to stay cached: one word of it, two bits a key.
  struct KeySet {
    std::vector<uint64_t> filter;
    std::vector<uint64_t> slots;
    unsigned filterShift = 64;
    unsigned slotShift = 64;
    void Build(std::vector<uint64_t>& keys);
    bool Has(uint64_t key) const;
    void Wipe();
  };
  // Whether the length bytes at text may hold a value or a piece of one:
  // false for most texts, after one look a four letters; true, and escapes
  // set, for a text with a byte an escape begins with ("\\", "%", "&"),
  // which is not looked at so. A break beyond ASCII is read as a character
  // that is no letter either way.
  bool MayHoldAny(const char* text, size_t length, bool* escapes) const;

  // Sorted by the hash of their window's last block, which ends_ holds (in
  // the same order): a window whose shift is 0 looks its values up there.
  std::vector<Value> values_;
  std::vector<uint16_t> ends_;
  size_t window_ = 0;
  std::array<uint8_t, kTableSize> shift_{};

  // The pieces: an open-addressed set of keys (the piece's letters packed,
  // its kind in the bits above them; 0 an empty slot), kMarksBit set where
  // the piece is one on its own, and a filter of one bit a key's hash that
  // most letters of a text stop at.
  static constexpr uint64_t kMarksBit = uint64_t{1} << 63;
  static constexpr size_t kFilterBits = 16;
  std::vector<uint64_t> pieces_;
  size_t pieceSlots_ = 0;
  std::vector<uint64_t> pieceFilter_;
  // Bits of the trigrams of the values' letters that keep their case, and
  // of the others' in lower case; empty where no value has any.
  std::vector<uint64_t> casedTrigrams_;
  std::vector<uint64_t> caseBlindTrigrams_;
  // Of the values' letters in lower case, hexadecimal ones' apart.
  std::vector<uint64_t> loweredTrigrams_;
  std::vector<uint64_t> hexTrigrams_;
  bool casedPieces_ = false;
  bool caseBlindPieces_ = false;
  bool hexPieces_ = false;

  // Any run of seven of a text's letters and digits holds four that begin
  // at a multiple of four of them, any run of twelve eight: the values'
  // four letters in a row (a case-blind value's in every case) and a
  // hexadecimal value's eight digits (in small letters) are what a text
  // looked at only there may hold. A value is itself such a run when it has
  // seven letters and digits (wholeSampled_: every value has).
  KeySet fours_;
  KeySet hexEights_;
  bool sampled_ = false;
  bool wholeSampled_ = false;

  // Values with letters beyond ASCII are read as code points: any run of
  // kPieceLetters of their letters and digits (any script) is a piece,
  // compared as it is cased, the runs of letters only (wideWords_) as a
  // word's are. A text with a byte beyond ASCII or an escape is read for them.
  KeySet wideMarks_;
  KeySet wideWords_;
  bool widePieces_ = false;
};
