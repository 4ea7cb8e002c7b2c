#include "platform/sysfs/pci_ids.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/hex.h"

namespace platform::sysfs {
namespace {

// libpci reads lines with fgets into a buffer of this size.
constexpr std::size_t kLineBuffer = 1024;

bool IsWhite(char c) {
    return c == ' ' || c == '\t';
}

// The character at `i`, or the terminating zero beyond the end.
char At(std::string_view text, std::size_t i) {
    return i < text.size() ? text[i] : '\0';
}

// Each byte's value as a hexadecimal digit, or 0xFF.
constexpr auto kHexValues = [] {
    std::array<std::uint8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        const int digit = HexDigitValue(static_cast<char>(c));
        values[static_cast<std::size_t>(c)] = digit < 0 ? 0xFF : static_cast<std::uint8_t>(digit);
    }
    return values;
}();

constexpr std::int64_t kNoId = -1;

// `kCount` hex digits at `at`, followed by a blank unless `kBlank` is false;
// kNoId otherwise. The digits are read without a branch each: this runs for
// every line of the file before a first name.
template <std::size_t kCount, bool kBlank = true>
[[gnu::always_inline]] inline std::int64_t Hex(std::string_view text, std::size_t at) {
    // Beyond the text lies libpci's terminating zero, neither digit nor blank.
    if (at + kCount + (kBlank ? 1 : 0) > text.size()) {
        return kNoId;
    }
    static_assert(kCount == 2 || kCount == 4);
    const auto digit = [&text, at](std::size_t i) -> std::uint32_t {
        return kHexValues[static_cast<unsigned char>(text[at + i])];
    };
    std::uint32_t invalid = digit(0) | digit(1);
    std::uint32_t value = digit(0) << 4 | digit(1);
    if constexpr (kCount == 4) {
        invalid |= digit(2) | digit(3);
        value = value << 8 | digit(2) << 4 | digit(3);
    }
    if ((invalid & 0x80) != 0 || (kBlank && !IsWhite(text[at + kCount]))) {
        return kNoId;
    }
    return value;
}

// Whether a name follows the blanks from `at`; libpci refuses an empty one.
bool HasName(std::string_view text, std::size_t at) {
    if (at < text.size() && !IsWhite(text.back())) {
        return true;
    }
    for (; at < text.size(); ++at) {
        if (!IsWhite(text[at])) {
            return true;
        }
    }
    return false;
}

// The name after the blanks from `at`, for a line that has one.
std::string_view NameAt(std::string_view text, std::size_t at) {
    while (IsWhite(text[at])) {
        ++at;
    }
    return text.substr(at);
}

// One line as libpci's parser sees it: what fgets gives, cut at the first
// line end or zero, less one trailing blank.
struct Line {
    std::string_view text;
    std::size_t next = 0;  // where the next read starts
    bool tooLong = false;  // cut by the buffer or a zero before the end of the file
};

// A character within `size` bytes from `begin`, or null.
const char* Find(const char* begin, std::size_t size, char c) {
    return static_cast<const char*>(std::memchr(begin, c, size));
}

// Reads the line at `from` into `line`; on pointers rather than views, since
// this runs for each of pci.ids' 36 000 lines before a first name.
void ReadLine(std::string_view file, std::size_t from, Line& line) {
    const char* const begin = file.data() + from;
    const std::size_t room = std::min(kLineBuffer - 1, file.size() - from);
    const char* const newline = Find(begin, room, '\n');
    const std::size_t taken =
        newline != nullptr ? static_cast<std::size_t>(newline - begin) + 1 : room;
    line.next = from + taken;
    // fgets meets the end of the file only when it stops short of the buffer
    // without a line end.
    const bool endOfFile = newline == nullptr && line.next == file.size() && room < kLineBuffer - 1;
    // The first of a line end, a carriage return or a zero ends the text; a
    // zero or the buffer's end is taken for a line too long.
    std::size_t length = newline != nullptr ? taken - 1 : taken;
    const char* const carriageReturn = Find(begin, length, '\r');
    if (carriageReturn != nullptr) {
        length = static_cast<std::size_t>(carriageReturn - begin);
    }
    const char* const zero = Find(begin, length, '\0');
    if (zero != nullptr) {
        length = static_cast<std::size_t>(zero - begin);
    }
    const bool endedByLine = zero == nullptr && (newline != nullptr || carriageReturn != nullptr);
    line.tooLong = !endedByLine && !endOfFile;
    if (length > 0 && IsWhite(begin[length - 1])) {
        --length;
    }
    line.text = std::string_view(begin, length);
}

// The tabs that a line's text begins with.
std::size_t Nesting(std::string_view text) {
    std::size_t nest = 0;
    while (nest < text.size() && text[nest] == '\t') {
        ++nest;
    }
    return nest;
}

bool IsBlankOrComment(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && IsWhite(text[first])) {
        ++first;
    }
    return first == text.size() || text[first] == '#';
}

// The keys of one level's siblings, whose repeats libpci refuses. pci.ids
// lists ids in order, so keys that only ever grow need no sort.
class Siblings {
  public:
    [[gnu::always_inline]] void Add(std::uint64_t key) {
        ordered_ = ordered_ && (keys_.empty() || key > keys_.back());
        keys_.push_back(key);
    }
    bool Contains(std::uint64_t key) const {
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    // Whether any key repeats; empties them for the next parent.
    bool Close() {
        if (keys_.empty()) {
            return false;
        }
        bool repeated = false;
        if (!ordered_) {
            std::sort(keys_.begin(), keys_.end());
            repeated = std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
        }
        keys_.clear();
        ordered_ = true;
        return repeated;
    }

  private:
    std::vector<std::uint64_t> keys_;
    bool ordered_ = true;
};

enum class Block {
    None,
    Vendor,
    Device,
    Subsystem,
    GenericSubsystem,
    Class,
    Subclass,
    ProgIf,
    Unknown
};

// libpci's parser: the block it is in, and the entries whose repeats it
// refuses, each kept among the siblings that could repeat it. Each step is
// false where libpci refuses the line.
class Parser {
  public:
    // A line without tabs.
    bool TopLevel(std::string_view p);
    // A line of `nest` tabs, without them.
    bool Nested(std::size_t nest, std::string_view p);
    // At the end of the file: whether no entry repeated.
    bool Finish();

    bool AtVendor() const { return block_ == Block::Vendor; }
    std::uint32_t id() const { return id_; }

  private:
    bool FirstLevel(std::string_view p);
    bool SecondLevel(std::string_view p);
    // The entry `key` among `siblings`, with its name from `nameAt`.
    static bool Add(Siblings& siblings, std::int64_t key, std::string_view p, std::size_t nameAt);
    void Close(Siblings& keys) { repeated_ = keys.Close() || repeated_; }
    void CloseChildren();

    Block block_ = Block::None;
    std::uint32_t id_ = 0;  // of the top-level line
    Siblings vendors_, devices_, subsystems_, generic_, classes_, subclasses_, progIfs_;
    bool repeated_ = false;
};

[[gnu::always_inline]] inline bool Parser::Add(Siblings& siblings, std::int64_t key,
                                               std::string_view p, std::size_t nameAt) {
    if (key == kNoId) {
        return false;
    }
    siblings.Add(static_cast<std::uint64_t>(key));
    return HasName(p, nameAt);
}

inline void Parser::CloseChildren() {
    Close(devices_);
    Close(subsystems_);
    Close(subclasses_);
    Close(progIfs_);
}

inline bool Parser::TopLevel(std::string_view p) {
    CloseChildren();
    if (p[0] == 'S' && At(p, 1) == ' ') {
        // A generic subsystem block names a vendor already listed.
        const std::int64_t id = Hex<4, false>(p, 2);
        block_ = Block::GenericSubsystem;
        id_ = id == kNoId ? 0 : static_cast<std::uint32_t>(id);
        return id != kNoId && p.size() == 6 && vendors_.Contains(static_cast<std::uint64_t>(id));
    }
    if (p[0] >= 'A' && p[0] <= 'Z' && At(p, 1) == ' ' && p[0] != 'C') {
        block_ = Block::Unknown;
        return true;
    }
    const bool isClass = p[0] == 'C' && At(p, 1) == ' ';
    const std::int64_t id = isClass ? Hex<2>(p, 2) : Hex<4>(p, 0);
    block_ = isClass ? Block::Class : Block::Vendor;
    id_ = id == kNoId ? 0 : static_cast<std::uint32_t>(id);
    return Add(isClass ? classes_ : vendors_, id, p, 5);
}

[[gnu::always_inline]] inline bool Parser::Nested(std::size_t nest, std::string_view p) {
    if (block_ == Block::Unknown) {
        return true;
    }
    return nest == 1 ? FirstLevel(p) : nest == 2 && SecondLevel(p);
}

[[gnu::always_inline]] inline bool Parser::FirstLevel(std::string_view p) {
    switch (block_) {
        case Block::Vendor:
        case Block::Device:
        case Block::Subsystem:
            block_ = Block::Device;
            Close(subsystems_);
            return Add(devices_, Hex<4>(p, 0), p, 5);
        case Block::GenericSubsystem: {
            const std::int64_t id = Hex<4>(p, 0);
            return id != kNoId && Add(generic_, std::int64_t{id_} << 16 | id, p, 5);
        }
        case Block::Class:
        case Block::Subclass:
        case Block::ProgIf:
            block_ = Block::Subclass;
            Close(progIfs_);
            return Add(subclasses_, Hex<2>(p, 0), p, 3);
        default:
            return false;
    }
}

[[gnu::always_inline]] inline bool Parser::SecondLevel(std::string_view p) {
    switch (block_) {
        case Block::Device:
        case Block::Subsystem: {
            const std::int64_t subvendor = Hex<4>(p, 0);
            const std::int64_t subdevice = subvendor != kNoId ? Hex<4>(p, 5) : kNoId;
            block_ = Block::Subsystem;
            return subdevice != kNoId && Add(subsystems_, subvendor << 16 | subdevice, p, 10);
        }
        case Block::Class:
        case Block::Subclass:
        case Block::ProgIf:
            block_ = Block::ProgIf;
            return Add(progIfs_, Hex<2>(p, 0), p, 3);
        default:
            return false;
    }
}

bool Parser::Finish() {
    CloseChildren();
    Close(vendors_);
    Close(generic_);
    Close(classes_);
    return !repeated_;
}

// The lines of a file from `offset` up to `limit`, as ReadLine cuts them,
// through one small buffer: a buffer of the file's size cost a first report
// more in page faults than the whole check.
class LineReader {
  public:
    LineReader(int fd, std::uint64_t offset, std::uint64_t limit)
        : fd_(fd), base_(offset), limit_(limit), buffer_(kChunk + kLineBuffer + kBlock, '\0') {}

    // The next line into `line`, valid until the next call; false at the
    // end, or when a read failed (libpci's "I/O error").
    [[gnu::always_inline]] bool Next(Line& line) {
        // A whole line buffer ahead unless the end comes first, so that a line
        // lies whole in the buffer and the buffer's end is the end only there.
        while (!ended_ && end_ - at_ < kLineBuffer) {
            Refill();
        }
        if (at_ == end_ || failed_) {
            return false;
        }
        if (plain_) {
            ReadPlainLine(line);
        } else {
            ReadLine(std::string_view(buffer_.data(), end_), at_, line);
        }
        at_ = line.next;
        return true;
    }
    // Where the next line starts in the file.
    std::uint64_t offset() const { return base_ + at_; }
    bool failed() const { return failed_; }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 16;
    static constexpr std::size_t kBlock = 64;  // bytes of one mask of line ends

    // ReadLine of a buffer without carriage returns or zeros, with the line
    // ends found 64 bytes at a time rather than by a search for each line.
    [[gnu::always_inline]] void ReadPlainLine(Line& line) {
        const std::size_t room = std::min(kLineBuffer - 1, end_ - at_);
        const std::size_t newline = NextLineEnd();
        const bool ended = newline - at_ < room;
        const std::size_t taken = ended ? newline - at_ + 1 : room;
        line.next = at_ + taken;
        if (ended) {
            lineEnds_ &= lineEnds_ - 1;
        }
        // fgets meets the end of the file only when it stops short of the
        // buffer without a line end.
        line.tooLong = !ended && !(line.next == end_ && room < kLineBuffer - 1);
        std::size_t length = ended ? taken - 1 : taken;
        const char* const begin = buffer_.data() + at_;
        if (length > 0 && IsWhite(begin[length - 1])) {
            --length;
        }
        line.text = std::string_view(begin, length);
    }

    // The first line end at or after at_, or end_.
    [[gnu::always_inline]] std::size_t NextLineEnd() {
        while (lineEnds_ == 0) {
            block_ += kBlock;
            if (block_ >= end_) {
                block_ -= kBlock;  // searched again, and found empty, at the next call
                return end_;
            }
            lineEnds_ = LineEndsAt(block_);
        }
        return block_ + static_cast<std::size_t>(std::countr_zero(lineEnds_));
    }

    // A bit for each line end among the 64 bytes from `from`, within end_.
    std::uint64_t LineEndsAt(std::size_t from) const {
        const __m128i newline = _mm_set1_epi8('\n');
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < kBlock; i += 16) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer_.data() + from + i));
            mask |= std::uint64_t{static_cast<std::uint16_t>(
                        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))}
                    << i;
        }
        const std::size_t valid = end_ - from;
        return valid < kBlock ? mask & ((std::uint64_t{1} << valid) - 1) : mask;
    }

    [[gnu::noinline]] void Refill() {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(at_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        base_ += at_;
        end_ -= at_;
        at_ = 0;
        const std::uint64_t left = limit_ - base_ - end_;
        const std::size_t room = std::min<std::uint64_t>(kChunk + kLineBuffer - end_, left);
        const ssize_t count =
            room == 0 ? 0
                      : ::pread(fd_, buffer_.data() + end_, room, static_cast<off_t>(base_ + end_));
        if (count < 0 && errno == EINTR) {
            return;
        }
        failed_ = count < 0;
        ended_ = count <= 0;
        end_ += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
        // Without a carriage return or a zero in the buffer, no line looks for one.
        plain_ = Find(buffer_.data(), end_, '\r') == nullptr &&
                 Find(buffer_.data(), end_, '\0') == nullptr;
        block_ = 0;
        lineEnds_ = plain_ ? LineEndsAt(0) : 0;
    }

    int fd_;
    std::uint64_t base_;  // the file offset of buffer_[0]
    std::uint64_t limit_;
    // A block's room beyond the chunk and the line buffer, so that a mask may
    // read past the end.
    std::string buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool plain_ = false;
    std::size_t block_ = 0;       // where the mask's bytes begin
    std::uint64_t lineEnds_ = 0;  // the line ends not yet taken in that block
};

}  // namespace

PciIds::PciIds(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A file that does not open has no names, as with libpci.
    if (fd_ < 0) {
        return;
    }
    refused_ = !Check();
    if (refused_) {
        vendors_.clear();
    }
    std::sort(vendors_.begin(), vendors_.end(),
              [](const VendorEntry& a, const VendorEntry& b) { return a.id < b.id; });
}

PciIds::~PciIds() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// libpci's parser, line by line, keeping the vendors and where their lines are.
bool PciIds::Check() {
    LineReader reader(fd_, 0, std::numeric_limits<std::uint64_t>::max());
    Parser parser;
    const auto closeVendor = [this](std::uint64_t offset) {
        if (!vendors_.empty() && vendors_.back().end == 0) {
            vendors_.back().end = offset;
        }
    };
    Line line;
    for (std::uint64_t start = 0; reader.Next(line); start = reader.offset()) {
        if (line.tooLong) {
            return false;
        }
        // Tabs are blanks too: the text after them decides.
        const std::size_t nest = Nesting(line.text);
        const std::string_view p = line.text.substr(nest);
        if (IsBlankOrComment(p)) {
            continue;
        }
        if (nest != 0) {
            if (!parser.Nested(nest, p)) {
                return false;
            }
            continue;
        }
        closeVendor(start);
        if (!parser.TopLevel(p)) {
            return false;
        }
        if (parser.AtVendor()) {
            const std::string_view name = NameAt(p, 5);
            vendors_.push_back({static_cast<std::uint16_t>(parser.id()), names_.size(), name.size(),
                                reader.offset(), 0});
            names_ += name;
        }
    }
    closeVendor(reader.offset());
    return !reader.failed() && parser.Finish();
}

const PciIds::VendorEntry* PciIds::FindVendor(std::uint16_t vendor) const {
    const auto found =
        std::lower_bound(vendors_.begin(), vendors_.end(), vendor,
                         [](const VendorEntry& entry, std::uint16_t id) { return entry.id < id; });
    return found != vendors_.end() && found->id == vendor ? &*found : nullptr;
}

std::optional<std::string_view> PciIds::Vendor(std::uint16_t vendor) const {
    const VendorEntry* entry = FindVendor(vendor);
    return entry != nullptr
               ? std::optional(std::string_view(names_).substr(entry->name, entry->nameSize))
               : std::nullopt;
}

std::optional<std::string> PciIds::Device(std::uint16_t vendor, std::uint16_t device) const {
    const VendorEntry* entry = FindVendor(vendor);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // The file passed the check, so each line of one tab in the block is a device.
    LineReader reader(fd_, entry->begin, entry->end);
    Line line;
    while (reader.Next(line)) {
        if (Nesting(line.text) != 1 || IsBlankOrComment(line.text)) {
            continue;
        }
        if (Hex<4>(line.text, 1) == device) {
            return std::string(NameAt(line.text, 6));
        }
    }
    return std::nullopt;
}

}  // namespace platform::sysfs
