#include "platform/registry/reg_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/hex.h"
#include "platform/registry.h"

namespace platform::registry {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::size_t kMaxLineLength = 80;

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// What comes before a ";" comment, trimmed; for text without quotes.
std::string_view WithoutComment(std::string_view text) {
    return Trim(text.substr(0, text.find(';')));
}

// Whether only blanks or a comment are left.
bool IsLineEnd(std::string_view rest) {
    rest = Trim(rest);
    return rest.empty() || rest.front() == ';';
}

// 1 to 8 hexadecimal digits and nothing else.
bool ParseHexNumber(std::string_view text, std::uint32_t& number) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    number = 0;
    for (char c : text) {
        const int digit = platform::HexDigitValue(c);
        if (digit < 0) {
            return false;
        }
        number = number * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// The text of a REG_SZ value, into `text`, when the quoted form holds it
// exactly: one terminator at the end, no other zero, no line break,
// well-formed UTF-16.
bool PlainText(const Value& value, std::u16string& text) {
    const auto& data = value.data;
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0 ||
        data[data.size() - 1] != 0 || data[data.size() - 2] != 0) {
        return false;
    }
    text.resize(data.size() / 2 - 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    // UTF-8 would not give these back.
    return text.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos &&
           IsWellFormedUtf16(text);
}

void AppendEscaped(std::string_view text, std::string& out) {
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

std::string Quote(std::string_view text) {
    std::string quoted = "\"";
    AppendEscaped(text, quoted);
    quoted.push_back('"');
    return quoted;
}

void AppendQuoted(std::u16string_view text, std::string& out) {
    out.push_back('"');
    const std::size_t from = out.size();
    AppendUtf8(text, out);
    if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                    [](char c) { return c == '\\' || c == '"'; })) {
        const std::string plain = out.substr(from);
        out.resize(from);
        AppendEscaped(plain, out);
    }
    out.push_back('"');
}

void AppendHexByte(std::uint8_t byte, std::string& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
}

void WriteHexBytes(const std::vector<std::uint8_t>& data, std::string& out) {
    std::size_t column = out.size() - (out.rfind('\n') + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        const std::size_t width = last ? 2 : 4;  // a comma and the "\" that may follow
        if (column + width > kMaxLineLength && column > 2) {
            out += "\\\n  ";
            column = 2;
        }
        AppendHexByte(data[i], out);
        if (!last) {
            out.push_back(',');
        }
        column += last ? 2 : 3;
    }
}

// A value's line (and its continuation lines) as the writer writes it;
// `text` is storage used again for the value's text.
void AppendValue(const Value& value, std::string& out, std::u16string& text) {
    if (value.name.empty()) {
        out += '@';
    } else {
        AppendQuoted(value.name, out);
    }
    out += '=';
    if (PlainText(value, text)) {
        AppendQuoted(text, out);
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        out += "dword:";
        for (std::size_t i = 4; i-- > 0;) {
            AppendHexByte(value.data[i], out);
        }
    } else {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix,
                      value.type == REG_BINARY ? "hex:" : "hex(%x):", value.type);
        out += prefix;
        WriteHexBytes(value.data, out);
    }
    out += '\n';
}

// Where a key's section lies in the text being written.
struct WrittenSection {
    const Key* key;
    std::size_t start;
    std::size_t length;
};

// Writes keys as .reg text into `out`. The hive's writer keeps each key's
// section in the key, so that writing a hive again costs little more than
// copying what did not change; `sections` then gets where each one lies.
class TextWriter {
  public:
    TextWriter(bool withVolatileKeys, std::vector<WrittenSection>* sections, std::string& out)
        : withVolatileKeys_(withVolatileKeys), sections_(sections), out_(out) {}

    // `name` is the key's full name in UTF-8; it grows by each subkey's name in turn.
    void WriteKey(const Key& key, std::string& name, bool isRoot) {
        if (isRoot || !CopyKept(key)) {
            const std::size_t start = out_.size();
            if (!key.values.empty() || !isRoot) {
                out_ += '[';
                out_ += name;
                out_ += "]\n";
                for (const auto& value : key.values) {
                    AppendValue(value, out_, text_);
                }
                out_ += '\n';
            }
            if (sections_ != nullptr && !isRoot) {
                sections_->push_back({&key, start, out_.size() - start});
            }
        }
        const std::size_t length = name.size();
        for (const auto& sub : key.subkeys) {
            if (!withVolatileKeys_ && sub.isVolatile) {
                continue;
            }
            // A key copied without subkeys needs no name, which would cost
            // a conversion.
            if (sub.subkeys.empty() && CopyKept(sub)) {
                continue;
            }
            name += '\\';
            AppendUtf8(sub.name, name);
            WriteKey(sub, name, false);
            name.resize(length);
        }
    }

  private:
    // Copies the key's section when it keeps one.
    bool CopyKept(const Key& key) {
        if (sections_ == nullptr || key.section.empty()) {
            return false;
        }
        sections_->push_back({&key, out_.size(), key.section.text.size()});
        out_ += key.section.text;
        return true;
    }

    const bool withVolatileKeys_;
    std::vector<WrittenSection>* const sections_;
    std::string& out_;
    std::u16string text_;  // a value's text; its storage is used again
};

// Whether the ASCII name `root` is `name`, letter for letter.
bool SpelledAs(std::u16string_view root, std::string_view name) {
    return std::equal(root.begin(), root.end(), name.begin(), name.end(),
                      [](char16_t r, char c) { return r == static_cast<char16_t>(c); });
}

// Units compared as bytes: the character traits of char16_t compare one at a time.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

// Reads a .reg text section by section; each section is handed to the sink
// once its last value is read, and the sink may take its values. The sink
// also gets the section's text when it is, byte for byte, what the writer
// writes for a key with those values (with its blank line), else nothing.
class Parser {
  public:
    // `badText` says what a line that is not UTF-8 held in the file;
    // `keepText` whether the sink is to get section texts.
    Parser(std::string_view text, std::string_view badText, bool keepText)
        : rest_(text), badText_(badText), keepText_(keepText) {}

    template <typename Sink>
    bool Run(const Sink& sink, ParseError& error) {
        std::string_view line;
        if (!NextLine(line) || Trim(line) != kHeader) {
            return Fail(error, "the first line is not \"" + std::string(kHeader) + "\"");
        }
        bool inSection = false;
        while (NextLine(line)) {
            const std::string_view raw = line;
            line = Trim(line);
            // As the writer writes a line: nothing to trim, no CR.
            const bool plain = raw.size() == line.size() && !lineHadCr_;
            if (line.empty() || line[0] == ';') {
                kept_.Blank(raw, plain && line.empty());
                continue;
            }
            if (line[0] == '[') {
                if (inSection) {
                    sink(section_, kept_.Text());
                    section_.values.clear();
                }
                inSection = true;
                if (!ParseSection(line, section_)) {
                    return Fail(error);
                }
                kept_ = {line.data(), nullptr, keepText_ && plain && written_};
            } else if (line[0] == '"' || line[0] == '@') {
                if (!inSection || section_.removeKey) {
                    return Fail(error, "a value outside a key");
                }
                if (!ParseValue(line, section_.values.emplace_back())) {
                    return Fail(error);
                }
                kept_.Value(plain && written_);
            } else {
                return Fail(error, "neither a key nor a value");
            }
        }
        if (!message_.empty()) {
            return Fail(error);
        }
        if (inSection) {
            sink(section_, kept_.Text());
        }
        return true;
    }

  private:
    // The section being read, while it may be as the writer writes it: its
    // lines in a row, each as written, then one empty line.
    struct Kept {
        const char* start = nullptr;
        const char* end = nullptr;  // after the empty line, once read
        bool written = false;

        void Value(bool asWritten) { written = written && asWritten && end == nullptr; }
        void Blank(std::string_view raw, bool empty) {
            if (end == nullptr) {
                written = written && empty;
                end = raw.data() + 1;
            }
        }
        std::string_view Text() const {
            return written && end != nullptr
                       ? std::string_view(start, static_cast<std::size_t>(end - start))
                       : std::string_view();
        }
    };

    bool NextLine(std::string_view& line) {
        if (rest_.empty()) {
            return false;
        }
        const std::size_t end = std::min(rest_.find('\n'), rest_.size());
        line = rest_.substr(0, end);
        rest_.remove_prefix(std::min(end + 1, rest_.size()));
        lineHadCr_ = line.ends_with('\r');
        if (lineHadCr_) {
            line.remove_suffix(1);  // CR LF ends a line as LF does
        }
        ++lineNumber_;
        if (!IsValidUtf8(line)) {
            return Error(BadLineMessage(Trim(line)));
        }
        return true;
    }

    // The fault of a line that is not UTF-8, with the name of its value
    // when the name itself is good.
    std::string BadLineMessage(std::string_view line) {
        std::string message(badText_);
        std::string name;
        std::size_t pos = 0;
        bool odd = false;
        if (line.starts_with('@')) {
            return "@: " + message;
        }
        if (line.starts_with('"') && ParseQuoted(line, pos, name, odd) && IsValidUtf8(name)) {
            return Quote(name) + ": " + message;
        }
        return message;
    }

    bool Error(std::string message) {
        message_ = std::move(message);
        rest_ = {};
        return false;
    }

    bool Fail(ParseError& error, std::string message = {}) {
        error.line = lineNumber_;
        error.message = message_.empty() ? std::move(message) : message_;
        return false;
    }

    bool ParseSection(std::string_view line, Section& section) {
        if (line.back() != ']') {
            return Error("a key line that does not end with \"]\"");
        }
        section.line = lineNumber_;
        std::string_view name = line.substr(1, line.size() - 2);
        section.removeKey = name.starts_with("-");
        name.remove_prefix(section.removeKey ? 1 : 0);
        const std::size_t cut = std::min(name.find('\\'), name.size());
        const auto root = RootNamed(name.substr(0, cut));
        if (!root) {
            return Error("\"" + std::string(name.substr(0, cut)) + "\" is not a root key");
        }
        section.rootName = *root;
        const std::string_view path = name.substr(std::min(cut + 1, name.size()));
        // The writer spells the root as its table does and ends no path with "\\".
        written_ = !section.removeKey && !path.empty() && !path.ends_with('\\') &&
                   SpelledAs(*root, name.substr(0, cut));
        // Sections mostly begin with the names of the last one's path, which
        // were checked then: only the rest is converted and split.
        const auto [kept, rest] = SharedNames(path);
        pathText_ = Utf8ToUtf16(path.substr(rest));
        if (!SplitKeyPath(pathText_, section.path, kept) || section.path.size() > kMaxKeyDepth) {
            return Error(
                "a key name that is empty, longer than 255 characters, holds a line break or NUL, "
                "or is too deep");
        }
        if (section.removeKey && section.path.empty()) {
            return Error("a root key cannot be deleted");
        }
        lastPathText_.assign(path);
        return true;
    }

    // How many names `path` begins with that the last section's path began
    // with too, and where the rest begins; none when the rest begins with
    // an empty name, which only the whole split refuses.
    std::pair<std::size_t, std::size_t> SharedNames(std::string_view path) const {
        std::size_t names = 0;
        std::size_t rest = 0;
        const std::size_t common = std::min(path.size(), lastPathText_.size());
        std::size_t i = 0;
        for (; i < common && path[i] == lastPathText_[i]; ++i) {
            if (path[i] == '\\') {
                ++names;
                rest = i + 1;
            }
        }
        // A name that both have whole: the shorter path ends after it.
        const auto endsName = [i](std::string_view text) {
            return i == text.size() || text[i] == '\\';
        };
        if (i == common && i > rest && endsName(path) && endsName(lastPathText_)) {
            ++names;
            rest = std::min(i + 1, path.size());
        }
        if (rest < path.size() && path[rest] == '\\') {
            return {0, 0};
        }
        return {names, rest};
    }

    // The root that `name` names, its letters in any case.
    static std::optional<std::u16string_view> RootNamed(std::string_view name) {
        // Mostly spelled as the table spells it, which is found at a glance.
        for (const auto root : kRootNames) {
            if (SpelledAs(root, name)) {
                return root;
            }
        }
        const bool ascii = ascii::IsAscii(name);
        // Only some letters beyond ASCII have an ASCII upper case: those take the long way.
        const std::u16string wide = ascii ? std::u16string() : Utf8ToUtf16(name);
        const auto known = std::find_if(kRootNames.begin(), kRootNames.end(), [&](auto root) {
            return ascii ? std::equal(root.begin(), root.end(), name.begin(), name.end(),
                                      [](char16_t r, char c) {
                                          return ascii::Lower(r) ==
                                                 ascii::Lower(static_cast<char16_t>(c));
                                      })
                         : NamesEqual(root, wide);
        });
        return known != kRootNames.end() ? std::optional(*known) : std::nullopt;
    }

    // A quoted text from `pos`, which holds the opening quote; `pos` ends
    // after the closing one.
    // Sets `odd` when the text holds a CR, LF or NUL, which the writer
    // never quotes.
    bool ParseQuoted(std::string_view line, std::size_t& pos, std::string& text, bool& odd) {
        ++pos;
        while (pos < line.size()) {
            // Runs without escapes are copied whole.
            std::size_t end = pos;
            bool control = false;
            for (; end < line.size() && line[end] != '"' && line[end] != '\\'; ++end) {
                control = control || line[end] == '\r' || line[end] == '\0';
            }
            odd = odd || control;
            text.append(line.substr(pos, end - pos));
            pos = end;
            if (pos == line.size()) {
                break;
            }
            if (line[pos++] == '"') {
                return true;
            }
            char c = pos == line.size() ? '\0' : line[pos++];
            if (c == 'n' || c == 'r') {
                c = c == 'n' ? '\n' : '\r';  // as Wine writes line breaks
                odd = true;
            } else if (c != '\\' && c != '"') {
                return Error("a \"\\\" that is not followed by \"\\\", a quote, n or r");
            }
            text.push_back(c);
        }
        return Error("a quoted text without its closing quote");
    }

    bool ParseValue(std::string_view line, ValueLine& entry) {
        std::size_t pos = 1;  // after "@", the default value
        std::string& name = valueName_;
        name.clear();
        bool odd = false;
        if (line[0] == '"') {
            pos = 0;
            if (!ParseQuoted(line, pos, name, odd)) {
                return false;
            }
        }
        written_ = !odd && (line[0] == '@' || !name.empty());  // an empty name is written "@"
        entry.value.name = Utf8ToUtf16(name);
        // A name read from UTF-8 is well-formed, and one without a CR, LF
        // or NUL (which ParseQuoted tells) needs no look at each unit.
        const bool valid =
            odd ? IsValidValueName(entry.value.name) : entry.value.name.size() <= 16383;
        if (!valid) {
            Error("a value name longer than 16383 characters or with a line break or NUL");
        }
        bool hex = false;
        if (!valid || !ParseData(line.substr(pos), entry, hex)) {
            message_ = (line[0] == '@' ? std::string("@") : Quote(name)) + ": " + message_;
            return false;
        }
        if (written_ && hex) {
            // Where its lines break depends on the writer's columns: written
            // again to compare.
            scratch_.clear();
            AppendValue(entry.value, scratch_, scratchText_);
            written_ = scratch_ == std::string_view(line.data(),
                                                    static_cast<std::size_t>(rest_.data() - line.data()));
        }
        return true;
    }

    // What follows the value's name: "=" and the data, then perhaps a
    // comment; `hex` is set for bytes.
    bool ParseData(std::string_view rest, ValueLine& entry, bool& hex) {
        std::string_view data = Trim(rest);
        if (!data.starts_with("=")) {
            return Error("a value name without \"=\"");
        }
        data = Trim(data.substr(1));
        written_ = written_ && rest.size() == data.size() + 1;  // nothing around "="
        if (data.starts_with("\"")) {
            return ParseText(data, entry.value);
        }
        const std::size_t full = data.size();
        data = WithoutComment(data);
        written_ = written_ && data.size() == full;
        hex = data.starts_with("hex");
        if (data == "-") {
            entry.remove = true;
            written_ = false;
            return true;
        }
        if (data.starts_with("dword:")) {
            std::uint32_t number = 0;
            if (!ParseHexNumber(data.substr(6), number)) {
                return Error("a dword that is not 1 to 8 hexadecimal digits");
            }
            entry.value.type = REG_DWORD;
            entry.value.data = DwordData(number);
            // Eight digits in lower case.
            written_ = written_ && data.size() == 14 &&
                       std::none_of(data.begin() + 6, data.end(),
                                    [](char c) { return c >= 'A' && c <= 'F'; });
            return true;
        }
        if (data.starts_with("hex:")) {
            entry.value.type = REG_BINARY;
            return ParseBytes(data.substr(4), entry.value.data);
        }
        if (data.starts_with("hex(")) {
            const std::size_t close = data.find("):");
            if (close == std::string_view::npos ||
                !ParseHexNumber(data.substr(4, close - 4), entry.value.type)) {
                return Error("a value type that is not \"hex(\", a hexadecimal number and \"):\"");
            }
            return ParseBytes(data.substr(close + 2), entry.value.data);
        }
        return Error("a value that is neither text, dword: nor hex:");
    }

    bool ParseText(std::string_view data, Value& value) {
        std::size_t pos = 0;
        std::string& text = text_;
        text.clear();
        bool odd = false;
        if (!ParseQuoted(data, pos, text, odd)) {
            return false;
        }
        if (!IsLineEnd(data.substr(pos))) {
            return Error("text after the closing quote");
        }
        written_ = written_ && !odd && pos == data.size();
        value.type = REG_SZ;
        value.data = Utf8TextData(text);
        return true;
    }

    // Bytes "xx,xx,..."; a line that ends with "\" (before a comment) goes on
    // in the next line that is not a comment.
    bool ParseBytes(std::string_view first, std::vector<std::uint8_t>& bytes) {
        std::string text(first);
        std::string_view next;
        while (!text.empty() && text.back() == '\\') {
            text.pop_back();
            do {
                if (!NextLine(next)) {
                    return message_.empty() ? Error("a value that goes on after the last line")
                                            : false;
                }
            } while (Trim(next).starts_with(";"));
            text += WithoutComment(next);
        }
        std::string_view rest = Trim(text);
        while (!rest.empty()) {
            const std::size_t comma = std::min(rest.find(','), rest.size());
            const std::string_view byte = Trim(rest.substr(0, comma));
            std::uint32_t number = 0;
            if (byte.size() > 2 || !ParseHexNumber(byte, number) || (comma + 1 == rest.size())) {
                return Error("bytes that are not two hexadecimal digits each, between commas");
            }
            bytes.push_back(static_cast<std::uint8_t>(number));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        return true;
    }

    std::string_view rest_;
    std::string_view badText_;
    std::size_t lineNumber_ = 0;
    std::string message_;
    // What is being read; their storage is used again.
    Section section_;
    std::u16string pathText_;
    std::string lastPathText_;  // the path of the last section, whose names are in section_
    std::string valueName_;
    std::string text_;
    const bool keepText_;
    bool lineHadCr_ = false;
    // Whether the section line or value line last read is as the writer writes it.
    bool written_ = false;
    Kept kept_;
    std::string scratch_;  // a value written again
    std::u16string scratchText_;
};

// UTF-16 as UTF-8; a lone surrogate becomes the three bytes UTF-8 would
// give it if it allowed one, so that the line which holds it is refused.
std::string Utf16KeepingLoneSurrogates(std::u16string_view units) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            continue;
        }
        if (unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        AppendUtf8(units.substr(start, i - start), out);
        out += {static_cast<char>(0xED), static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                static_cast<char>(0x80 | (unit & 0x3F))};
        start = i + 1;
    }
    AppendUtf8(units.substr(start), out);
    return out;
}

// The text as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 with one is
// converted into `converted`; nothing for UTF-16 of an odd length.
std::optional<std::string_view> AsUtf8(std::string_view text, std::string& converted) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return text.substr(3);
    }
    if (!text.starts_with("\xFF\xFE")) {
        return text;
    }
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string units;
    units.reserve(text.size() / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(text[i]) |
                                              static_cast<std::uint8_t>(text[i + 1]) << 8));
    }
    converted = Utf16KeepingLoneSurrogates(units);
    return converted;
}

// Section texts are kept only from UTF-8, which the sink's caller holds.
template <typename Sink>
bool Parse(std::string_view text, const Sink& sink, ParseError& error, bool keepText) {
    std::string converted;
    const auto utf8 = AsUtf8(text, converted);
    if (!utf8) {
        error = {1, "not valid UTF-16"};
        return false;
    }
    const bool utf16 = text.starts_with("\xFF\xFE");
    return Parser(*utf8, utf16 ? "a lone surrogate" : "not valid UTF-8", keepText && !utf16)
        .Run(sink, error);
}

constexpr auto SetValueOf = static_cast<void (*)(Key&, Value)>(SetValue);
constexpr auto RemoveValueOf = static_cast<bool (*)(Key&, std::u16string_view)>(RemoveValue);

// A tree taken apart while sections are applied to it: each key knows its
// subkeys and values by folded name, new ones are appended and removed ones
// only marked, and the keys are sorted once when the tree is put together.
class TreeBuilder {
  public:
    // `file` holds the texts of the sections that Apply is given.
    explicit TreeBuilder(Key&& root, std::shared_ptr<const std::string> file = {})
        : file_(std::move(file)) {
        Adopt(std::move(root));
    }

    void Apply(const Section& section) { Apply<const Section&>(section, {}); }
    // Takes the section's values; `text` is the section's own when it is as
    // the writer writes it.
    void Apply(Section&& section, std::string_view text) { Apply<Section&>(section, text); }

    Key Finish() { return Build(nodes_.front()); }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    template <typename SectionRef>
    void Apply(SectionRef section, std::string_view text) {
        bool spelled = true;
        const std::size_t key = KeyOf(section, spelled);
        if (key == kNone) {
            return;
        }
        Key& made = nodes_[key].key;
        // The text is the key's when the key's names are spelled as in it,
        // and its values are those of the text, each once.
        const bool fresh = made.values.empty() && made.section.empty();
        const bool many = section.values.size() > kIndexedValues;
        if (fresh) {
            made.values.reserve(section.values.size());
        }
        // A new key's many values mostly come once each: they are then taken
        // in their order without an index, whose lookups would miss the
        // cache at nearly every value once there are tens of thousands.
        if (fresh && many && EachOnce(section.values)) {
            for (auto& entry : section.values) {
                made.values.push_back(std::move(entry.value));
            }
        } else {
            if (fresh && many) {
                nodes_[key].values =
                    std::make_unique<ValueIndex>(made.values, section.values.size());
            }
            for (auto& entry : section.values) {
                if (entry.remove) {
                    RemoveValue(nodes_[key], entry.value.name);
                } else {
                    SetValue(nodes_[key], std::move(entry.value));
                }
            }
        }
        if (!text.empty() && spelled && fresh && made.values.size() == section.values.size()) {
            made.section = {file_, text};
        } else if (!section.values.empty()) {
            made.section.clear();
        }
    }

    // The key of a section, made with the keys above it when missing; kNone
    // for a section that removes its key, which is then removed. `spelled`
    // is cleared when a key of the path was made with another spelling.
    std::size_t KeyOf(const Section& section, bool& spelled) {
        if (section.removeKey) {
            RemoveKey(section.path);
            return kNone;
        }
        // Sections mostly follow their siblings: the keys of the part of the
        // path that the last section shares are known already.
        std::size_t shared = 0;
        while (shared < lastPath_.size() && shared < section.path.size() &&
               SameUnits(NameOf(lastPath_[shared]), section.path[shared])) {
            ++shared;
        }
        lastPath_.resize(shared);
        std::size_t key = shared == 0 ? 0 : lastPath_.back();
        for (std::size_t i = shared; i < section.path.size(); ++i) {
            key = Child(key, section.path[i], true);
            spelled = spelled && SameUnits(NameOf(key), section.path[i]);
            lastPath_.push_back(key);
        }
        return key;
    }

    void RemoveKey(const KeyPath& path) {
        std::size_t parent = 0;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            parent = Child(parent, path[i], false);
            if (parent == kNone) {
                return;
            }
        }
        Node& node = nodes_[parent];
        Unorder(node);
        const auto child = node.childByName->find(FoldName(path.back()));
        if (child != node.childByName->end()) {
            nodes_[child->second].removed = true;
            node.childByName->erase(child);
        }
        lastPath_.clear();
    }

    const std::u16string& NameOf(std::size_t node) const { return nodes_[node].key.name; }

    // Keys with few values find them by a look at each.
    static constexpr std::size_t kIndexedValues = 8;

    // Values by name through open addressing over their places in
    // key.values, with no folded copy of each name: keys such as
    // Installer\Folders hold tens of thousands.
    class ValueIndex {
      public:
        // `expected`: how many values it is to hold, so that it need not grow.
        ValueIndex(const std::vector<Value>& values, std::size_t expected)
            : slots_(std::bit_ceil(2 * std::max({expected, values.size(), std::size_t{8}}))) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                Insert(values, values[i].name);
            }
        }

        // The place of the kept value of that name, or none.
        std::optional<std::size_t> Find(const std::vector<Value>& values,
                                         std::u16string_view name) const {
            const Slot& slot = slots_[SlotOf(values, name, FoldedHash(name))];
            return slot.place == kEmpty ? std::nullopt : std::optional<std::size_t>(slot.place);
        }
        // Where a value of that name is, made at the end of `values` when missing.
        std::size_t Insert(const std::vector<Value>& values, std::u16string_view name) {
            if (2 * (filled_ + 1) > slots_.size()) {
                Grow();
            }
            const std::uint32_t hash = FoldedHash(name);
            Slot& slot = slots_[SlotOf(values, name, hash)];
            if (slot.place == kEmpty) {
                slot = {hash, static_cast<std::uint32_t>(removed_.size())};
                removed_.push_back(false);
                ++filled_;
            }
            return slot.place;
        }
        void Remove(std::size_t place) { removed_[place] = true; }
        bool Removed(std::size_t place) const { return removed_[place]; }

      private:
        static constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
        struct Slot {
            std::uint32_t hash = 0;
            std::uint32_t place = kEmpty;
        };

        // The slot of the kept value of that name, else the empty one where
        // it would go; removed values are passed over.
        std::size_t SlotOf(const std::vector<Value>& values, std::u16string_view name,
                           std::uint32_t hash) const {
            const std::size_t mask = slots_.size() - 1;
            std::size_t i = hash & mask;
            for (; slots_[i].place != kEmpty; i = (i + 1) & mask) {
                const Slot& slot = slots_[i];
                if (slot.hash == hash && !removed_[slot.place] &&
                    NamesEqual(values[slot.place].name, name)) {
                    break;
                }
            }
            return i;
        }

        void Grow() {
            std::vector<Slot> old(slots_.size() * 2);
            old.swap(slots_);
            const std::size_t mask = slots_.size() - 1;
            for (const Slot& slot : old) {
                if (slot.place != kEmpty) {
                    std::size_t i = slot.hash & mask;
                    while (slots_[i].place != kEmpty) {
                        i = (i + 1) & mask;
                    }
                    slots_[i] = slot;
                }
            }
        }

        std::vector<Slot> slots_;  // a power of two long, at most half full
        std::size_t filled_ = 0;   // slots in use, for removed values too
        std::vector<bool> removed_;  // beside key.values
    };

    // The maps are made only for the few nodes that need them: a node is
    // built for every key, and a small one keeps the build in the cache.
    struct Node {
        explicit Node(Key made) : key(std::move(made)) {}

        bool ordered() const { return childByName == nullptr; }

        Key key;                            // without its subkeys
        std::vector<std::size_t> children;  // in the order they came, removed ones too
        // While the children came in order (as in a hive file) they are
        // found by halves; after that through the map.
        std::unique_ptr<std::unordered_map<std::u16string_view, std::size_t>>
            childByName;                     // Key::foldedName
        std::unique_ptr<ValueIndex> values;  // once the key has many values
        bool removed = false;
    };

    const std::u16string& FoldedOf(std::size_t node) const { return nodes_[node].key.foldedName; }

    void Unorder(Node& node) {
        if (!node.ordered()) {
            return;
        }
        node.childByName = std::make_unique<std::unordered_map<std::u16string_view, std::size_t>>();
        for (const std::size_t child : node.children) {
            node.childByName->emplace(FoldedOf(child), child);
        }
    }

    std::size_t Adopt(Key&& key) {
        key.section.clear();  // its values may change
        std::vector<Key> subkeys = std::move(key.subkeys);
        const std::size_t index = nodes_.size();
        nodes_.emplace_back(std::move(key));
        for (Key& sub : subkeys) {  // sorted already
            const std::size_t child = Adopt(std::move(sub));
            nodes_[index].children.push_back(child);
        }
        return index;
    }

    // The subkey `name` of node `parent`, made when missing and `make` is set.
    std::size_t Child(std::size_t parent, std::u16string_view name, bool make) {
        std::array<char16_t, 255> buffer;  // key names are at most 255 units
        const std::u16string_view folded = FoldNameInto(name, buffer);
        Node& node = nodes_[parent];
        // Most keys of a hive file come after their last sibling: made below.
        const bool last =
            node.children.empty() || UnitsBefore(FoldedOf(node.children.back()), folded);
        if (node.ordered() && !last) {
            const auto at = std::lower_bound(node.children.begin(), node.children.end(), folded,
                                             [this](std::size_t child, std::u16string_view n) {
                                                 return UnitsBefore(FoldedOf(child), n);
                                             });
            if (FoldedOf(*at) == folded) {
                return *at;
            }
            if (make) {
                Unorder(node);  // a key that does not come last
            }
        } else if (!node.ordered()) {
            if (const auto found = node.childByName->find(folded);
                found != node.childByName->end()) {
                return found->second;
            }
        }
        if (!make) {
            return kNone;
        }
        Key sub;
        sub.name = name;
        sub.foldedName = folded;
        sub.isVolatile = node.key.isVolatile;
        const std::size_t child = nodes_.size();
        nodes_.emplace_back(std::move(sub));
        node.children.push_back(child);
        if (!node.ordered()) {
            node.childByName->emplace(FoldedOf(child), child);
        }
        return child;
    }

    // Whether no line removes a value and no name comes twice: the names'
    // hashes are sorted by their bytes, in time in proportion to their
    // number, and only names of one hash are compared.
    static bool EachOnce(const std::vector<ValueLine>& lines) {
        std::vector<std::uint64_t> order(lines.size());  // the hash above, the line's place below
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].remove) {
                return false;
            }
            order[i] = std::uint64_t{FoldedHash(lines[i].value.name)} << 32 | i;
        }
        std::vector<std::uint64_t> sorted(order.size());
        for (int shift = 32; shift < 64; shift += 8) {
            std::array<std::size_t, 257> start{};
            for (const std::uint64_t entry : order) {
                ++start[((entry >> shift) & 0xFF) + 1];
            }
            std::partial_sum(start.begin(), start.end(), start.begin());
            for (const std::uint64_t entry : order) {
                sorted[start[(entry >> shift) & 0xFF]++] = entry;
            }
            order.swap(sorted);
        }
        const auto nameOf = [&](std::uint64_t entry) -> const std::u16string& {
            return lines[entry & 0xFFFFFFFF].value.name;
        };
        for (std::size_t first = 0; first < order.size(); ++first) {
            for (std::size_t other = first + 1;
                 other < order.size() && order[other] >> 32 == order[first] >> 32; ++other) {
                if (NamesEqual(nameOf(order[first]), nameOf(order[other]))) {
                    return false;
                }
            }
        }
        return true;
    }

    // As SetValue of the tree: a value of the same name keeps its place and spelling.
    static void SetValue(Node& node, Value value) {
        if (node.values == nullptr && node.key.values.size() < kIndexedValues) {
            SetValueOf(node.key, std::move(value));
            return;
        }
        if (node.values == nullptr) {
            node.values = std::make_unique<ValueIndex>(node.key.values, 0);
        }
        std::vector<Value>& values = node.key.values;
        const std::size_t place = node.values->Insert(values, value.name);
        if (place == values.size()) {
            values.push_back(std::move(value));
        } else {
            values[place].type = value.type;
            values[place].data = std::move(value.data);
        }
    }

    static void RemoveValue(Node& node, std::u16string_view name) {
        if (node.values == nullptr) {
            RemoveValueOf(node.key, name);
        } else if (const auto place = node.values->Find(node.key.values, name)) {
            node.values->Remove(*place);
        }
    }

    Key Build(Node& node) {
        Key key = std::move(node.key);
        if (node.values != nullptr) {
            std::size_t i = 0;
            std::erase_if(key.values, [&](const Value&) { return node.values->Removed(i++); });
        }
        if (!node.ordered()) {
            // The children's numbers are sorted beside their names, not the
            // keys, which are costly to move.
            std::vector<std::pair<std::u16string_view, std::size_t>> order;
            order.reserve(node.children.size());
            for (const std::size_t child : node.children) {
                order.emplace_back(FoldedOf(child), child);
            }
            std::sort(order.begin(), order.end(),
                      [](const auto& a, const auto& b) { return UnitsBefore(a.first, b.first); });
            std::transform(order.begin(), order.end(), node.children.begin(),
                           [](const auto& entry) { return entry.second; });
        }
        key.subkeys.reserve(node.children.size());
        for (const std::size_t child : node.children) {
            if (!nodes_[child].removed) {
                key.subkeys.push_back(Build(nodes_[child]));
            }
        }
        return key;
    }

    const std::shared_ptr<const std::string> file_;
    std::deque<Node> nodes_;             // nodes_[0] is the root; a deque keeps references
    std::vector<std::size_t> lastPath_;  // the keys of the last section's path
};

}  // namespace

bool ParseRegText(std::string_view text, std::vector<Section>& sections, ParseError& error) {
    sections.clear();
    return Parse(
        text, [&](Section& section, std::string_view) { sections.push_back(section); }, error,
        false);
}

bool ParseHiveText(const std::shared_ptr<const std::string>& text, std::u16string_view rootName,
                   Key& root, ParseError& error) {
    TreeBuilder builder(std::move(root), text);
    std::optional<ParseError> otherRoot;
    const bool parsed = Parse(
        *text,
        [&](Section& section, std::string_view sectionText) {
            if (section.rootName == rootName) {
                builder.Apply(std::move(section), sectionText);
            } else if (!otherRoot) {
                otherRoot = ParseError{section.line, "a key of " + Utf16ToUtf8(section.rootName)};
            }
        },
        error, true);
    root = builder.Finish();
    if (parsed && otherRoot) {
        error = *otherRoot;
    }
    return parsed && !otherRoot;
}

void ApplySections(Key& root, const std::vector<Section>& sections, std::u16string_view rootName) {
    TreeBuilder builder(std::move(root));
    for (const auto& section : sections) {
        if (section.rootName == rootName) {
            builder.Apply(section);
        }
    }
    root = builder.Finish();
}

namespace {

std::string WriteText(const Key& key, std::u16string_view name, bool withVolatileKeys,
                      std::vector<WrittenSection>* sections, std::size_t expectedSize) {
    std::string out;
    out.reserve(expectedSize + expectedSize / 8);  // room for a change that adds to it
    out = kHeader;
    out += "\n\n";
    std::string utf8Name = Utf16ToUtf8(name);
    TextWriter(withVolatileKeys, sections, out)
        .WriteKey(key, utf8Name, name.find(u'\\') == std::u16string_view::npos);
    return out;
}

}  // namespace

std::string WriteRegText(const Key& key, std::u16string_view name, bool withVolatileKeys) {
    return WriteText(key, name, withVolatileKeys, nullptr, 0);
}

std::shared_ptr<const std::string> WriteHiveText(const Key& root, std::u16string_view rootName,
                                                 std::size_t expectedSize) {
    std::vector<WrittenSection> sections;
    auto text = std::make_shared<const std::string>(
        WriteText(root, rootName, false, &sections, expectedSize));
    // Every key then points into the new text, so that the last one can go.
    for (const auto& [key, start, length] : sections) {
        key->section = {text, std::string_view(*text).substr(start, length)};
    }
    return text;
}

std::string ToUtf16RegFile(std::string_view text) {
    std::u16string units = u"\uFEFF";
    for (char16_t unit : Utf8ToUtf16(text)) {
        if (unit == u'\n') {
            units.push_back(u'\r');
        }
        units.push_back(unit);
    }
    const std::vector<std::uint8_t> bytes = TextData(units);
    return std::string(bytes.begin(), bytes.end() - 2);  // without the terminator
}

}  // namespace platform::registry
