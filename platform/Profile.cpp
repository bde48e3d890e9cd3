/*
 * Keeps a profile file as a vector of its lines and answers every read and write by scanning those
 * lines. findSection takes the first header whose trimmed name matches without regard to case and
 * stretches its range to the next header; findKey scans that range for the first key line whose
 * trimmed key matches. Writes change one line in place, insert one, or append at the end, so every
 * untouched line keeps its exact text. Each look-up adds the lines it passed to one process-wide
 * counter; parse or load fills the lines, and text or save joins them with CR LF.
 */
#include "Profile.h"

#include <atomic>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "Paths.h"

namespace platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The section name of a header line, or false when the line is no header.
bool headerName(std::string_view line, std::string_view& name) {
    // Leading blanks are skipped, so an indented "[...]" line still counts as a header.
    std::string_view t = trimBlanks(line);
    if (t.empty() || t.front() != '[') return false;
    t.remove_prefix(1);
    auto close = t.find(']');
    // Without a "]" the rest of the line is the name, and any text after the first "]" is ignored:
    // " [ Mail ] x" names "Mail".
    name = trimBlanks(close == std::string_view::npos ? t : t.substr(0, close));
    return true;
}

bool isComment(std::string_view line) {
    std::string_view t = trimBlanks(line);
    return !t.empty() && t.front() == ';';
}

// Key and value of a key line, or false for comments and lines without "=".
bool splitKeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    // A comment line holding "=" is not a key line, so ";a=1" never matches key "a".
    if (isComment(line)) return false;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = trimBlanks(line.substr(0, eq));
    // The value keeps its blanks: "k = 5" gives key "k" and value " 5".
    value = line.substr(eq + 1);
    return true;
}

void checkName(std::string_view name, bool isSection) {
    std::string_view t = trimBlanks(name);
    // Keys are checked after trimming against "[" and ";" because headerName and isComment also
    // trim, so " [k" would otherwise be read back as a header.
    bool bad = t.empty() || name.find_first_of("\r\n") != std::string_view::npos ||
               (isSection ? name.find(']') != std::string_view::npos
                          : (name.find('=') != std::string_view::npos || t.front() == '[' ||
                             t.front() == ';'));
    if (bad)
        throw std::invalid_argument(std::string(isSection ? "bad profile section: " : "bad profile key: ") +
                                    std::string(name));
}

}  // namespace

bool Profile::parseInteger(std::string_view text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // A hex marker may follow the sign: "-x10" and "-$10" both give -16, while "0x" or "$" with no
    // digits after them fail at the next check.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    // A negative number may reach 2147483648, so "-2147483648" gives INT_MIN while "2147483648"
    // fails.
    const unsigned long long limit =
        negative ? 2147483648ULL : static_cast<unsigned long long>(std::numeric_limits<int>::max());
    unsigned long long magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        magnitude = magnitude * base + digit;
        // Checking after every digit keeps magnitude at most limit * 16 + 15, which cannot
        // overflow unsigned long long.
        if (magnitude > limit) return false;
    }
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

bool Profile::load(const std::string& path, FileStamp* stamp) {
    // Cleared first, so a failed read leaves the profile empty.
    lines_.clear();
    std::string data;
    if (!readWholeFile(path, data, stamp)) {
        if (stamp) *stamp = {};
        // A missing file, or a path through a non-folder, counts as an empty profile; any other
        // error gives false, reading errno as readWholeFile left it.
        return errno == ENOENT || errno == ENOTDIR;
    }
    parse(data);
    return true;
}

bool Profile::save(const std::string& path, FileStamp* stamp) const {
    return writeFileDurably(path, text(), stamp);
}

void Profile::parse(std::string_view text) {
    lines_.clear();
    // A leading UTF-8 byte order mark is dropped and is not written back by text().
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Only one CR before the LF is removed, so both LF and CR LF lines end up the same.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines_.emplace_back(line);
        // A final LF ends the loop with text empty, so "a\n" gives one line, not a trailing empty
        // one.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
}

std::string Profile::text() const {
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        // Every line, the last included, gets CR LF, so a file without a final line end gains one
        // on save.
        out += "\r\n";
    }
    return out;
}

namespace {
// Relaxed order is enough: the counter only sums work and orders nothing else.
std::atomic<std::uint64_t> g_linesSearched{0};
}

std::uint64_t Profile::linesSearched() { return g_linesSearched.load(std::memory_order_relaxed); }

bool Profile::findSection(std::string_view section, Range& r) const {
    std::string_view want = trimBlanks(section);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        std::string_view name;
        // Only the first matching header is used; later sections of the same name are seen only by
        // eraseSection and sections().
        if (!headerName(lines_[i], name) || !equalsNoCase(name, want)) continue;
        std::size_t end = i + 1;
        std::string_view other;
        while (end < lines_.size() && !headerName(lines_[end], other)) ++end;
        r = {i, end};
        // Counts the lines up to the section's end, or every line when no header matches.
        g_linesSearched.fetch_add(end, std::memory_order_relaxed);
        return true;
    }
    g_linesSearched.fetch_add(lines_.size(), std::memory_order_relaxed);
    return false;
}

std::size_t Profile::findKey(const Range& r, std::string_view key) const {
    std::string_view want = trimBlanks(key);
    // Key lines are searched only between this header and the next, starting after the header
    // itself.
    for (std::size_t i = r.header + 1; i < r.end; ++i) {
        std::string_view k, v;
        if (splitKeyLine(lines_[i], k, v) && equalsNoCase(k, want)) {
            g_linesSearched.fetch_add(i - r.header, std::memory_order_relaxed);
            return i;
        }
    }
    g_linesSearched.fetch_add(r.end - r.header, std::memory_order_relaxed);
    return std::string::npos;
}

bool Profile::sectionExists(std::string_view section) const {
    Range r;
    return findSection(section, r);
}

bool Profile::valueExists(std::string_view section, std::string_view key) const {
    Range r;
    return findSection(section, r) && findKey(r, key) != std::string::npos;
}

std::string Profile::readString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    Range r;
    if (!findSection(section, r)) return std::string(def);
    std::size_t i = findKey(r, key);
    if (i == std::string::npos) return std::string(def);
    std::string_view k, v;
    splitKeyLine(lines_[i], k, v);
    return std::string(v);
}

int Profile::readInteger(std::string_view section, std::string_view key, int def) const {
    // Looks the key up once to tell a missing key from a present one, then readString looks it up
    // again for the text.
    if (!valueExists(section, key)) return def;
    int v = def;
    // A value such as "12 " or "yes" fails parseInteger and reads as the default.
    return parseInteger(readString(section, key), v) ? v : def;
}

bool Profile::readBool(std::string_view section, std::string_view key, bool def) const {
    // The default enters as 1 or 0, so a missing or non-numeric value gives back def.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

void Profile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    checkName(section, true);
    checkName(key, false);
    if (value.find('\n') != std::string_view::npos)
        throw std::invalid_argument("profile value holds a line feed");
    Range r;
    if (!findSection(section, r)) {
        // A blank line separates the new section from the last one, unless the file is empty or
        // already ends blank.
        if (!lines_.empty() && !trimBlanks(lines_.back()).empty()) lines_.emplace_back();
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(std::string(key) + "=" + std::string(value));
        return;
    }
    std::size_t i = findKey(r, key);
    if (i != std::string::npos) {
        std::string& line = lines_[i];
        // Everything up to and with the first "=" stays, so the key's spelling and blanks in the
        // file are kept and only the value changes.
        line = line.substr(0, line.find('=') + 1) + std::string(value);
        return;
    }
    // After the section's last non-blank line, so a blank line before the
    // next section stays where it is.
    std::size_t at = r.end;
    while (at > r.header + 1 && trimBlanks(lines_[at - 1]).empty()) --at;
    // Example: lines "[S]", "a=1", "", "[T]" give r = {0, 3}; the blank at index 2 moves at down
    // to 2, so the new key sits right after "a=1".
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  std::string(key) + "=" + std::string(value));
}

void Profile::writeInteger(std::string_view section, std::string_view key, int value) {
    writeString(section, key, std::to_string(value));
}

void Profile::writeBool(std::string_view section, std::string_view key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

void Profile::replaceSection(std::string_view section,
                             const std::vector<std::pair<std::string, std::string>>& values) {
    checkName(section, true);
    // Every name and value is checked before eraseSection runs, so a throw leaves the lines as
    // they were.
    for (const auto& [key, value] : values) {
        checkName(key, false);
        if (value.find('\n') != std::string::npos) throw std::invalid_argument("profile value holds a line feed");
    }
    // Erasing every section of that name first leaves the pairs below as its only lines.
    eraseSection(section);
    if (values.empty()) return;
    if (!lines_.empty() && !trimBlanks(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(section) + "]");
    for (const auto& [key, value] : values) lines_.push_back(key + "=" + value);
}

void Profile::eraseSection(std::string_view section) {
    Range r;
    // Each pass removes the first match and searches again, until no header of that name is left.
    while (findSection(section, r))
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(r.header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(r.end));
}

void Profile::deleteKey(std::string_view section, std::string_view key) {
    Range r;
    if (!findSection(section, r)) return;
    std::size_t i = findKey(r, key);
    if (i != std::string::npos) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::vector<std::string> Profile::sectionValues(std::string_view section) const {
    std::vector<std::string> out;
    Range r;
    if (!findSection(section, r)) return out;
    for (std::size_t i = r.header + 1; i < r.end; ++i) {
        std::string_view k, v;
        // Whole lines are returned, with the key spelled as in the file and the value untrimmed.
        if (splitKeyLine(lines_[i], k, v)) out.push_back(lines_[i]);
    }
    return out;
}

std::vector<std::string> Profile::sections() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        std::string_view name;
        // Names come out trimmed and in file order; a name that appears in several headers is
        // listed each time.
        if (headerName(l, name)) out.emplace_back(name);
    }
    return out;
}

}  // namespace platform
