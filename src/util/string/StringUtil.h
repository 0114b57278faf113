#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text functions over NUL-terminated C strings, std::string and counted
// texts. Heap texts come from malloc and go back with free(). Case-insensitive
// functions fold ASCII letters only, except where a comment names the C
// library's tolower or strcasecmp. Where a comment says a case is reported,
// AssertFailed logs it and the function goes on with the stated result.
// Functions whose comments do not mention null take no null arguments.
// All functions are reentrant.

// ---- Copies

// A heap copy, or null for null.
char* StrDup(const char* text);
// A heap copy; lengthOut (when given) receives the length.
char* StrDupWithLength(const char* text, size_t* lengthOut = nullptr);
// A heap copy of length bytes plus a NUL; null is reported and gives null.
char* StrNDup(const char* text, size_t length);
// Copies text with its NUL; returns the position of the copied NUL.
char* StpCpy(char* destination, const char* text);
// Copies at most size - 1 bytes and a NUL; a text that does not fit is
// reported and cut. Returns the position of the NUL (destination itself, with
// nothing written, for a size of 0, which is reported).
char* StrCopyBounded(char* destination, const char* text, size_t size);
// Stores a NUL at destination + length, then copies length bytes; returns
// destination.
char* MemCpyTerminated(char* destination, const void* source, size_t length);
std::string MakeStdString(size_t length, const char* bytes);
inline std::string MakeStdStringCopy(size_t length, const char* bytes) {
  return MakeStdString(length, bytes);
}
// bytes may be null only with length 0; a negative length or a null pointer
// with a length is reported and gives the empty string.
std::string StdStringFromCounted(const char* bytes, int length);

// ---- Owned-string slots: a char* holding a heap text or null. Each returns
// the slot's new value.

// Stores a copy (null for null) and frees the old value; text being the
// slot's own value changes nothing.
char* ReplaceStrDup(char*& slot, const char* text);
// Stores a copy of text (not null) and frees the old value.
char* ReplaceWithStrDup(char*& slot, const char* text);
// Stores a copy of a non-empty text, else null, and frees the old value; the
// slot's own value is reported and the slot becomes null.
char* ReplaceWithStrDupNonEmpty(char*& slot, const char* text);
// Stores a copy of a non-empty text, else null, and frees the old value.
char* ReplaceWithStringCopy(char*& slot, const std::string& text);
// Takes over text and frees the old value; null stores a new empty heap text.
// The slot's own value is reported and replaced by a new empty heap text.
char* ReplaceOwnedString(char*& slot, char* text);
// Takes over text and frees the old value; an empty text is freed and the
// slot becomes null. The slot's own value is reported and the slot becomes
// null.
char* ReplaceOwnedStringNonEmpty(char*& slot, char* text);
void FreeAndNull(char*& slot);

// ---- Searching and comparing

bool StartsWith(const char* text, const char* prefix);
// tolower on both; a null argument is reported and gives false.
bool StartsWithNoCase(const char* text, const char* prefix);
bool EndsWith(const char* text, const char* suffix);
bool EndsWithNoCase(const char* text, const char* suffix);
// The first position of needle, tolower on both. Null for an empty text (for
// any needle) and when absent; an empty needle is found at the start of a
// non-empty text. A null needle is reported and gives null.
const char* FindNoCase(const char* text, const char* needle);
// The first position where strncasecmp over the needle's length matches; null
// for an empty text and when absent.
const char* FindNoCaseN(const char* text, const char* needle);
// The first occurrence of needle lying entirely within the first n bytes of
// text (the search stops at the text's NUL); text itself for an empty needle.
// Our own name: the C library may have a strnstr of its own.
const char* StrNStr(const char* text, const char* needle, size_t n);
// The last occurrence; the text's end for an empty needle; null when absent.
const char* FindLast(const char* text, const char* needle);
// The first occurrence of c, or the text's terminating NUL.
const char* StrChrOrEnd(const char* text, char c);
// The first occurrence of c, or fallback.
const char* StrChrOr(const char* text, char c, const char* fallback);
// a itself when either text is empty; null when their first characters differ
// (tolower); else the position in a where the two stop agreeing or end.
const char* SkipCommonPrefixNoCase(const char* a, const char* b);
// strcasecmp.
int CompareNoCase(const char* a, const char* b);
// strncmp over length; when equal, 1 if the C string is longer, else 0.
int CompareCStringToView(const char* text, size_t length, const char* bytes);
// strncmp over length; when equal, -1 if the C string is longer, else 0.
int CompareViewToCString(size_t length, const char* bytes, const char* text);
// ASCII-folded comparison of wide texts: 0 when equal; at the first
// difference -1 when the folded character of a is smaller, else the positive
// difference. Our own names: the C library has wcscasecmp and wcsncasecmp.
int WcsCaseCmpAscii(const wchar_t* a, const wchar_t* b);
// The same over at most n characters.
int WcsNCaseCmpAscii(const wchar_t* a, const wchar_t* b, size_t n);
// patterns holds alternatives separated by "|": "*" matches any run of
// characters, "?" exactly one, every other character itself with ASCII
// folding; the whole text must match a whole alternative. An empty list has
// no alternatives; an empty alternative matches only the empty text.
bool MatchesWildcardList(const char* patterns, const char* text);

// ---- Splitting and trimming in place

// Replaces the first c by a NUL and returns the text after it; null when c is
// absent or for null.
char* SplitAtChar(char* text, char c);
// Replaces the first LF by a NUL, and a CR just before it too; returns the
// text after the LF, or null (text unchanged) when there is none.
char* SplitLine(char* text);
wchar_t* SplitLine(wchar_t* text);
// Cuts the cursor's text at the first separator and returns that text; the
// cursor moves after the separator, or becomes null when there is none. Null
// for a null cursor.
char* SplitToken(char*& cursor, char separator);
wchar_t* SplitToken(wchar_t*& cursor, wchar_t separator);
void ReplaceChar(char* text, char from, char to);
void ReplaceChar(wchar_t* text, wchar_t from, wchar_t to);
// True for space and tab.
bool IsBlank(int c);
// True for the C locale's white space: space, tab, LF, VT, FF and CR.
bool IsSpace(int c);
// True for what the trims remove: space, tab, CR and LF.
bool IsTrimSpace(int c);
// Moves the cursor over spaces and tabs; returns the character reached.
char SkipBlanks(const char*& cursor);
// Removes leading and trailing spaces, tabs, CRs and LFs, moving the text
// down; returns text (null for null).
char* TrimInPlace(char* text);
wchar_t* TrimInPlace(wchar_t* text);

// ---- Trimming into new values

// A copy without leading and trailing characters from set.
std::string TrimChars(const std::string& text, std::string_view set);
std::string TrimWhitespace(const std::string& text);
// The sub-text without leading and trailing characters from set.
std::string_view TrimView(std::string_view text, std::string_view set = " \r\n\t");

// ---- NUL-separated lists: entries each with its NUL, ended by an empty one

// The index of the first entry equal to text (strcmp, or strcasecmp when not
// caseSensitive), or -1. A null list is reported and gives -1; a null text
// gives -1.
int FindInMultiString(const char* list, const char* text, bool caseSensitive);
int CountMultiString(const char* list);
// The entry at index, or null when the list has fewer entries; index 0 is the
// list itself. A negative index is reported and gives the list itself.
const char* GetMultiStringEntry(const char* list, int index);

// ---- Building and replacing

// Replaces the first what at or after start with with. foundOut (when given)
// receives the position, or (size_t)-1 when what is absent (result false).
bool StringReplaceFirst(std::string& text, std::string_view what, std::string_view with,
                        size_t start, size_t* foundOut = nullptr);
// Replaces each span from an occurrence of begin through the first character
// of the next occurrence of end after it (through the end of text when there
// is none) by replacement, searching on after the replacement. Blanks out the
// values of chosen keys in JSON texts: begin is the key with its quotes, the
// colon and the opening quote, end starts with a quote. An empty begin marks
// nothing.
void ReplaceMarkedSpans(std::string& text, std::string_view begin, std::string_view end,
                        std::string_view replacement);
// The five XML special characters as entities; null gives the empty string.
std::string XmlEscape(const char* text);
// A heap copy with every "&" doubled; null for null.
char* DoubleAmpersands(const char* text);

// One record of an ExpandPercentCodes table; a null text expands to nothing.
struct PercentCode {
  char code;
  const char* text;
};
// out holds templateText with "%%" as "%", "%c" as the text of the first
// record with code c (or "%c" unchanged when there is none) and a final lone
// "%" dropped.
void ExpandPercentCodes(std::string& out, const char* templateText, const PercentCode* table,
                        size_t tableLength);
