#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "platform/ascii.h"

namespace platform {
namespace {

struct LanguagePage {
    std::string_view language;
    std::uint32_t codePage;
};

// Windows' ANSI code page per language; Chinese also depends on the territory.
constexpr std::array kLanguagePages{
    LanguagePage{"ja", 932},  LanguagePage{"ko", 949},  LanguagePage{"th", 874},
    LanguagePage{"vi", 1258}, LanguagePage{"el", 1253}, LanguagePage{"tr", 1254},
    LanguagePage{"az", 1254}, LanguagePage{"he", 1255}, LanguagePage{"iw", 1255},
    LanguagePage{"yi", 1255}, LanguagePage{"ar", 1256}, LanguagePage{"fa", 1256},
    LanguagePage{"ur", 1256}, LanguagePage{"ug", 1256}, LanguagePage{"lt", 1257},
    LanguagePage{"lv", 1257}, LanguagePage{"et", 1257}, LanguagePage{"ru", 1251},
    LanguagePage{"uk", 1251}, LanguagePage{"be", 1251}, LanguagePage{"bg", 1251},
    LanguagePage{"mk", 1251}, LanguagePage{"sr", 1251}, LanguagePage{"kk", 1251},
    LanguagePage{"ky", 1251}, LanguagePage{"mn", 1251}, LanguagePage{"tg", 1251},
    LanguagePage{"tt", 1251}, LanguagePage{"ba", 1251}, LanguagePage{"cv", 1251},
    LanguagePage{"pl", 1250}, LanguagePage{"cs", 1250}, LanguagePage{"sk", 1250},
    LanguagePage{"hu", 1250}, LanguagePage{"sl", 1250}, LanguagePage{"hr", 1250},
    LanguagePage{"ro", 1250}, LanguagePage{"sq", 1250}, LanguagePage{"bs", 1250},
};

// A script modifier ("@latin") that takes a language to another code page.
struct ScriptPage {
    std::string_view language;
    std::string_view modifier;
    std::uint32_t codePage;
};

constexpr std::array kScriptPages{
    ScriptPage{"sr", "@latin", 1250},
    ScriptPage{"uz", "@cyrillic", 1251},
};

// For a code page other than kCodePageAnsi, which the callers resolve once.
std::string IconvName(std::uint32_t codePage) {
    switch (codePage) {
        case kCodePageUtf8:
            return "UTF-8";
        case 54936:
            return "GB18030";
        case kCodePageUtf16Le:
            return "UTF-16LE";
        case kCodePageUtf16Be:
            return "UTF-16BE";
        case 20127:
            return "ASCII";
        default:
            return "CP" + std::to_string(codePage);
    }
}

// iconv descriptors are costly to open and glibc loads and unloads its
// converter modules under locks of its own, which a thread checker cannot
// see. So each thread keeps the descriptors it opened until it ends, and
// every open and close happens under one lock of ours.
class ConverterCache {
  public:
    ConverterCache() = default;
    ConverterCache(const ConverterCache&) = delete;
    ConverterCache& operator=(const ConverterCache&) = delete;
    ~ConverterCache() {
        const std::lock_guard lock(OpenCloseLock());
        for (auto& entry : converters_) {
            iconv_close(entry.second);
        }
    }

    // A descriptor in its initial state, or nothing for an unknown pair.
    std::optional<iconv_t> Get(const std::string& from, const std::string& to) {
        const std::string key = from + '>' + to;
        auto found = converters_.find(key);
        if (found == converters_.end()) {
            iconv_t cd;
            {
                const std::lock_guard lock(OpenCloseLock());
                cd = iconv_open(to.c_str(), from.c_str());
            }
            if (cd == reinterpret_cast<iconv_t>(-1)) {
                return std::nullopt;
            }
            found = converters_.emplace(key, cd).first;
        }
        iconv(found->second, nullptr, nullptr, nullptr, nullptr);
        return found->second;
    }

  private:
    static std::mutex& OpenCloseLock() {
        static auto* lock = new std::mutex;  // used by threads until the process ends
        return *lock;
    }
    std::map<std::string, iconv_t> converters_;
};

bool IsHighSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::uint32_t UnitAt(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// How many input bytes the bad sequence at the start of `rest` takes; the
// rest goes on after it.
using BadLength = std::size_t (*)(std::string_view rest);

std::size_t OneByte(std::string_view) {
    return 1;
}

// Decoding UTF-16 fails only at a lone surrogate.
std::size_t OneUnit(std::string_view) {
    return 2;
}

// UTF-16 that iconv did not take: a unit the source cannot hold (a lone
// surrogate), else a whole character the target lacks.
std::size_t OneUnitOrPair(std::string_view rest) {
    if (rest.size() >= 4 && IsHighSurrogate(UnitAt(rest, 0)) && IsLowSurrogate(UnitAt(rest, 2))) {
        return 4;
    }
    return 2;
}

// Appends what `cd` still holds back (a converter that composes keeps the
// last letter for a combining mark that may follow) and returns it to its initial state.
bool Flush(iconv_t cd, std::string& output) {
    std::array<char, 64> buffer;
    while (true) {
        char* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
        output.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<std::size_t>(-1)) {
            return true;
        }
        if (errno != E2BIG) {
            return false;
        }
    }
}

// One conversion through iconv. A sequence that the source does not define
// or the target cannot hold becomes `replacement` in its place, as Windows
// does with no flags, and the conversion goes on after it.
std::optional<std::string> Convert(const std::string& from, const std::string& to,
                                   std::string_view input, BadLength badLength,
                                   std::string_view replacement) {
    thread_local ConverterCache cache;
    const auto converter = cache.Get(from, to);
    if (!converter) {
        return std::nullopt;
    }
    iconv_t cd = *converter;
    std::string output;
    std::array<char, 4096> buffer;  // only what iconv wrote is read
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        output.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) {
            continue;
        }
        if (errno != EILSEQ && errno != EINVAL) {
            return std::nullopt;
        }
        // What came before the bad sequence goes out before its replacement.
        if (!Flush(cd, output)) {
            return std::nullopt;
        }
        const std::size_t skip = std::min(badLength({in, inLeft}), inLeft);
        in += skip;
        inLeft -= skip;
        output.append(replacement);
    }
    if (!Flush(cd, output)) {
        return std::nullopt;
    }
    return output;
}

// The default character: "?", or U+FFFD in a Unicode target, as Windows
// gives for a lone surrogate.
std::string_view EncodeReplacement(std::uint32_t codePage) {
    switch (codePage) {
        case kCodePageUtf8:
            return "\xEF\xBF\xBD";
        case kCodePageUtf16Le:
            return "\xFD\xFF";
        case kCodePageUtf16Be:
            return "\xFF\xFD";
        default:
            return "?";
    }
}

// A character whose bytes Windows' table gives otherwise than iconv.
struct EncodeOverride {
    char16_t unit;
    std::string_view bytes;
};

// Where iconv's encoder is not Windows'. From glibc's own tables: in 932 the
// characters iconv encodes to bytes that decode to another one, which Windows
// does not encode; in 950 the box-drawing characters that two byte pairs
// decode to, of which Windows encodes to the one in row F9 (Microsoft's
// CP950.TXT and its "bestfit" table).
constexpr std::array kCp932Overrides{
    EncodeOverride{0x00A2, "?"}, EncodeOverride{0x00A3, "?"}, EncodeOverride{0x00A5, "?"},
    EncodeOverride{0x00AC, "?"}, EncodeOverride{0x2014, "?"}, EncodeOverride{0x2016, "?"},
    EncodeOverride{0x203E, "?"}, EncodeOverride{0x2212, "?"}, EncodeOverride{0x301C, "?"},
};
constexpr std::array kCp950Overrides{
    EncodeOverride{0x2550, "\xF9\xF9"}, EncodeOverride{0x255E, "\xF9\xE9"},
    EncodeOverride{0x2561, "\xF9\xEB"}, EncodeOverride{0x256A, "\xF9\xEA"},
    EncodeOverride{0x256D, "\xF9\xFA"}, EncodeOverride{0x256E, "\xF9\xFB"},
    EncodeOverride{0x256F, "\xF9\xFD"}, EncodeOverride{0x2570, "\xF9\xFC"},
};

std::span<const EncodeOverride> OverridesOf(std::uint32_t codePage) {
    switch (codePage) {
        case 932:
            return kCp932Overrides;
        case 950:
            return kCp950Overrides;
        default:
            return {};
    }
}

const EncodeOverride* FindOverride(std::span<const EncodeOverride> overrides, char16_t unit) {
    const auto found = std::find_if(overrides.begin(), overrides.end(),
                                    [unit](const EncodeOverride& o) { return o.unit == unit; });
    return found == overrides.end() ? nullptr : &*found;
}

bool IsTagCharacter(std::u16string_view text, std::size_t at) {
    return at + 1 < text.size() && text[at] == 0xDB40 && text[at + 1] >= 0xDC00 &&
           text[at + 1] <= 0xDC7F;
}

// The position of the first tag character (U+E0000 to U+E007F) or character
// of `overrides`, or npos.
std::size_t FindSpecial(std::u16string_view text, std::span<const EncodeOverride> overrides) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsTagCharacter(text, i) || FindOverride(overrides, text[i]) != nullptr) {
            return i;
        }
    }
    return std::u16string_view::npos;
}

std::optional<std::string> EncodeUnits(const std::string& target, std::u16string_view text,
                                       std::string_view replacement) {
    const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return Convert("UTF-16LE", target, bytes, OneUnitOrPair, replacement);
}

// UTF-8 and UTF-16 are converted here rather than by iconv: registry names
// and values go through them one by one, and iconv's set-up costs more than
// the conversion. The results are those of iconv with the replacements of
// Convert: a lone surrogate becomes U+FFFD, and each byte of a sequence that
// is not UTF-8 (cut short, overlong, a surrogate, past U+10FFFF) becomes
// U+FFFD in its place.
void EncodeUtf8(std::u16string_view text, std::string& out) {
    // ASCII, as most names and texts are, goes in one step.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    std::size_t i = 0;
    for (char* ascii = out.data() + start; i < text.size() && text[i] < 0x80; ++i) {
        ascii[i] = static_cast<char>(text[i]);
    }
    out.resize(start + i);
    for (; i < text.size(); ++i) {
        if (text[i] < 0x80) {
            out.push_back(static_cast<char>(text[i]));
            continue;
        }
        std::uint32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// How many bytes at the start of `bytes` are ASCII.
std::size_t AsciiPrefix(std::string_view bytes) {
    return static_cast<std::size_t>(
        std::find_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; }) -
        bytes.begin());
}

// The code point of the UTF-8 sequence at the start of `bytes` and its
// length; a length of 0 when none starts there.
std::pair<std::uint32_t, std::size_t> DecodeUtf8Sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return {0, 0};
    }
    if (length > bytes.size()) {
        return {0, 0};
    }
    std::uint32_t codePoint = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[k]);
        if ((next & 0xC0) != 0x80) {
            return {0, 0};
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {0, 0};
    }
    return {codePoint, length};
}

void DecodeUtf8(std::string_view bytes, std::u16string& out) {
    while (!bytes.empty()) {
        const std::size_t ascii = AsciiPrefix(bytes);
        const std::size_t end = out.size();
        out.resize(end + ascii);
        std::copy_n(bytes.begin(), ascii, out.begin() + static_cast<std::ptrdiff_t>(end));
        bytes.remove_prefix(ascii);
        if (bytes.empty()) {
            break;
        }
        const auto [c, length] = DecodeUtf8Sequence(bytes);
        if (length == 0) {
            out.push_back(u'\uFFFD');
            bytes.remove_prefix(1);
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        bytes.remove_prefix(length);
    }
}

std::string_view LocaleFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

// Bytes 0x80 to 0xFF of a single-byte code page; 0 where it defines none.
using HighHalf = std::array<char16_t, 128>;

struct ByteChange {
    unsigned char byte;
    char16_t unit;
};

// Latin-1 above 0x9F, `controls` from 0x80 to 0x9F, then `changes`.
template <std::size_t N>
constexpr HighHalf MakeHighHalf(const std::array<char16_t, 32>& controls,
                                const std::array<ByteChange, N>& changes) {
    HighHalf table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = i < controls.size() ? controls[i] : static_cast<char16_t>(0x80 + i);
    }
    for (const auto& change : changes) {
        table[change.byte - 0x80] = change.unit;
    }
    return table;
}

// The tables are those of the Unicode Consortium's mapping files
// (MAPPINGS/VENDORS/MICSFT/WINDOWS/CP1252.TXT, CP1258.TXT); glibc's iconv
// agrees on every byte taken alone.
constexpr std::array<char16_t, 32> kCp1252Controls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Windows-1252, the ANSI code page of C, POSIX and Western locales, is
// converted here: loading iconv's converter module would cost the first
// report of a process more than all its other work.
constexpr HighHalf kCp1252 = MakeHighHalf(kCp1252Controls, std::array<ByteChange, 0>{});

// Windows-1258 is converted here because iconv composes a letter and the
// combining mark after it into one character and decomposes on the way back,
// where Windows maps one byte to one unit both ways.
constexpr HighHalf kCp1258 =
    MakeHighHalf(kCp1252Controls, std::array<ByteChange, 18>{{{0x8A, 0},
                                                              {0x8E, 0},
                                                              {0x9A, 0},
                                                              {0x9E, 0},
                                                              {0xC3, 0x0102},
                                                              {0xCC, 0x0300},
                                                              {0xD0, 0x0110},
                                                              {0xD2, 0x0309},
                                                              {0xD5, 0x01A0},
                                                              {0xDD, 0x01AF},
                                                              {0xDE, 0x0303},
                                                              {0xE3, 0x0103},
                                                              {0xEC, 0x0301},
                                                              {0xF0, 0x0111},
                                                              {0xF2, 0x0323},
                                                              {0xF5, 0x01A1},
                                                              {0xFD, 0x01B0},
                                                              {0xFE, 0x20AB}}});

const HighHalf* SingleByteTable(std::uint32_t codePage) {
    switch (codePage) {
        case 1252:
            return &kCp1252;
        case 1258:
            return &kCp1258;
        default:
            return nullptr;
    }
}

// The code pages whose bytes below 0x80 are ASCII: a text of ASCII alone
// (every name of Serverlist.ini, say) is the same there, without iconv.
bool KeepsAscii(std::uint32_t codePage) {
    return (codePage >= 1250 && codePage <= 1258) || codePage == 874 || codePage == 932 ||
           codePage == 936 || codePage == 949 || codePage == 950 || codePage == 54936 ||
           codePage == 20127;
}

std::u16string DecodeSingleByte(const HighHalf& table, std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const char16_t unit = byte < 0x80 ? byte : table[byte - 0x80];
        out[i] = unit != 0 || byte == 0 ? unit : u'\uFFFD';
    }
    return out;
}

// The byte of `unit`, or "?" where the code page has none.
char EncodeUnit(const HighHalf& table, char16_t unit) {
    if (unit < 0x80) {
        return static_cast<char>(unit);
    }
    if (unit <= 0xFF && table[unit - 0x80] == unit) {
        return static_cast<char>(unit);
    }
    const auto found = std::find(table.begin(), table.end(), unit);
    return found == table.end() ? '?' : static_cast<char>(0x80 + (found - table.begin()));
}

std::string EncodeSingleByte(const HighHalf& table, std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A surrogate pair is one character the code page lacks.
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;
            out.push_back('?');
            continue;
        }
        out.push_back(EncodeUnit(table, text[i]));
    }
    return out;
}

}  // namespace

std::uint32_t AnsiCodePageOfLocale(std::string_view localeName) {
    const std::string_view tag = localeName.substr(0, localeName.find_first_of(".@"));
    const std::string_view language = tag.substr(0, tag.find('_'));
    const std::string_view territory =
        tag.find('_') == std::string_view::npos ? "" : tag.substr(tag.find('_') + 1);
    if (language == "zh") {
        return (territory == "TW" || territory == "HK" || territory == "MO") ? 950 : 936;
    }
    for (const auto& entry : kScriptPages) {
        if (entry.language == language &&
            localeName.find(entry.modifier) != std::string_view::npos) {
            return entry.codePage;
        }
    }
    for (const auto& entry : kLanguagePages) {
        if (entry.language == language) {
            return entry.codePage;
        }
    }
    return 1252;
}

std::uint32_t AnsiCodePage() {
    return AnsiCodePageOfLocale(LocaleFromEnvironment());
}

std::optional<std::string> EncodeFromUtf16(std::uint32_t codePage, std::u16string_view text) {
    if (codePage == kCodePageUtf8) {
        return Utf16ToUtf8(text);
    }
    const std::uint32_t page = codePage == kCodePageAnsi ? AnsiCodePage() : codePage;
    if (const HighHalf* table = SingleByteTable(page)) {
        return EncodeSingleByte(*table, text);
    }
    if (KeepsAscii(page) && ascii::IsAscii(text)) {
        return std::string(text.begin(), text.end());
    }
    const std::string target = IconvName(page);
    const std::string_view replacement = EncodeReplacement(page);
    const auto overrides = OverridesOf(page);
    std::string output;
    // iconv drops a tag character that the target lacks without a word, so
    // each one is converted on its own; an override goes in as it is.
    while (true) {
        const std::size_t at = FindSpecial(text, overrides);
        const auto before = EncodeUnits(target, text.substr(0, at), replacement);
        if (!before) {
            return std::nullopt;
        }
        output += *before;
        if (at == std::u16string_view::npos) {
            return output;
        }
        if (const EncodeOverride* found = FindOverride(overrides, text[at])) {
            output += found->bytes;
            text.remove_prefix(at + 1);
            continue;
        }
        const auto tagged = EncodeUnits(target, text.substr(at, 2), replacement);
        output += tagged && !tagged->empty() ? *tagged : std::string(replacement);
        text.remove_prefix(at + 2);
    }
}

std::optional<std::u16string> DecodeToUtf16(std::uint32_t codePage, std::string_view bytes) {
    static constexpr char kReplacement[] = "\xFD\xFF";  // U+FFFD in UTF-16LE
    const std::uint32_t page = codePage == kCodePageAnsi ? AnsiCodePage() : codePage;
    if (page == kCodePageUtf8) {
        return Utf8ToUtf16(bytes);
    }
    if (const HighHalf* table = SingleByteTable(page)) {
        return DecodeSingleByte(*table, bytes);
    }
    if (KeepsAscii(page) && ascii::IsAscii(bytes)) {
        return std::u16string(bytes.begin(), bytes.end());
    }
    const bool isUtf16 = page == kCodePageUtf16Le || page == kCodePageUtf16Be;
    auto converted = Convert(IconvName(page), "UTF-16LE", bytes, isUtf16 ? OneUnit : OneByte,
                             std::string_view(kReplacement, 2));
    if (!converted) {
        return std::nullopt;
    }
    std::u16string result(converted->size() / 2, u'\0');
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] =
            static_cast<char16_t>(static_cast<unsigned char>((*converted)[2 * i]) |
                                  (static_cast<unsigned char>((*converted)[2 * i + 1]) << 8));
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    EncodeUtf8(text, out);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    DecodeUtf8(text, out);
    return out;
}

void AppendUtf8(std::u16string_view text, std::string& out) {
    EncodeUtf8(text, out);
}

std::string_view Utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t size = limit;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
        --size;
    }
    return text.substr(0, size);
}

bool IsValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(AsciiPrefix(bytes));
        if (bytes.empty()) {
            break;
        }
        const std::size_t length = DecodeUtf8Sequence(bytes).second;
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

}  // namespace platform
