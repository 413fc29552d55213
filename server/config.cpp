// Settings of mossgate: the dotenv parser, the layered settings registry and `Config`.
#include "server/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "server/logger.h"

namespace mossgate {

namespace {

// A carriage return counts as blank, so a line that ended in CR LF loses its CR wherever blanks
// are skipped or trimmed. The newline is not listed because parseDotenv has already cut the text
// at it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Wider than isVarChar: a name such as "app.mode" can be assigned, but "$" cannot refer to it. A
// hyphen ends the name, so "A-B=1" is a bad line.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// Characters of a NAME that "$" may refer to.
bool isVarChar(char c)
{
    // With lower-case letters left out, "$HOMEdir" looks up HOME and keeps "dir" as text.
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns s.size() when nothing but blanks is left, so callers compare the result with the size
// before they index with it.
size_t skipBlanks(std::string_view s, size_t i)
{
    while (i < s.size() && isBlank(s[i])) {
        ++i;
    }
    return i;
}

// True also when nothing follows. parseLine uses it to pass over empty lines, and parseAssignment
// to refuse text after a closing quote.
bool restIsComment(std::string_view s, size_t i)
{
    i = skipBlanks(s, i);
    return i == s.size() || s[i] == '#';
}

// Earlier values of the file being parsed, then the environment.
// A settings file holds a handful of short values; a file whose values add
// up to more than this is refused rather than expanded without bound.
constexpr size_t kMaxDotenvValueBytes = 1 << 20;

// Holds references, so both the entry list and the lookup function must outlive it. parseDotenv
// appends to the same list between lines, which is how each line sees the assignments above it.
struct Scope {
    const std::vector<DotenvEntry> &earlier;
    const EnvLookup &env;

    std::string lookup(const std::string &name) const
    {
        // Searching backwards makes the latest of several assignments win. The line being parsed
        // is not in the list yet, so "A=$A:x" picks up the previous A, or the environment's, and
        // cannot refer to itself.
        for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        // An unknown name becomes empty text rather than an error.
        return env(name).value_or("");
    }
};

// Resolves escapes and "$" references in raw (the text between double
// quotes when quoted, else an unquoted value).
std::string expand(std::string_view raw, bool quoted, const Scope &scope)
{
    std::string out;
    out.reserve(raw.size());
    // References can double a value on every line ("A=$A$A"); stop copying
    // once the file's budget is spent, and let the caller refuse the value.
    auto appendReference = [&out](const std::string &value) {
        // The cap is one byte above the budget on purpose: with 1048570 bytes in out, room is 7,
        // and a long reference fills it to 1048577, which parseDotenv then sees as too much.
        // Capping at the budget itself would let a truncated value pass as a whole one.
        size_t room = kMaxDotenvValueBytes + 1 - std::min(out.size(), kMaxDotenvValueBytes + 1);
        out.append(value, 0, std::min(room, value.size()));
    };
    // Each branch moves i forward itself. Substituted text goes straight to out and is not scanned
    // again, so a "$" inside a referenced value stays as it is.
    for (size_t i = 0; i < raw.size();) {
        char c = raw[i];
        // A backslash that is the last character has nothing to escape and is copied as plain text
        // further down.
        if (c == '\\' && i + 1 < raw.size()) {
            char next = raw[i + 1];
            if (next == '$') {
                out += '$';
            } else if (!quoted) {
                // Outside quotes a backslash escapes nothing but "$". Stepping over just the
                // backslash leaves the next character to be examined by itself, so an unquoted
                // \\$A yields \$A: the first backslash is kept and the second escapes the dollar
                // sign.
                out += '\\';
                i += 1;
                continue;
            } else if (next == 'n') {
                out += '\n';
            } else if (next == 'r') {
                out += '\r';
            } else {
                // Any other escaped character stands for itself, which covers the double quote and
                // the backslash; \t gives a plain "t", not a tab.
                out += next;
            }
            i += 2;
            continue;
        }
        if (c == '$' && i + 1 < raw.size()) {
            if (raw[i + 1] == '{') {
                size_t close = raw.find('}', i + 2);
                // Without a closing brace, or with nothing between the braces, the "$" is ordinary
                // text, so "${}" comes out unchanged.
                if (close != std::string_view::npos && close > i + 2) {
                    std::string_view name = raw.substr(i + 2, close - i - 2);
                    bool valid = true;
                    for (char n : name) {
                        valid = valid && isVarChar(n);
                    }
                    // One character outside the set, as in "${app}", keeps the whole reference as
                    // literal text instead of failing the line.
                    if (valid) {
                        appendReference(scope.lookup(std::string(name)));
                        i = close + 1;
                        continue;
                    }
                }
            } else if (isVarChar(raw[i + 1])) {
                size_t end = i + 1;
                while (end < raw.size() && isVarChar(raw[end])) {
                    ++end;
                }
                appendReference(scope.lookup(std::string(raw.substr(i + 1, end - i - 1))));
                i = end;
                continue;
            }
        }
        // Ordinary characters arrive here, and so does a "$" that starts no valid reference. They
        // are not counted against the reference cap, but they cannot add more than the line itself
        // holds.
        out += c;
        ++i;
    }
    return out;
}

// The three outcomes for parseDotenv: ignored adds nothing, assignment means the output entry was
// filled, and bad ends the whole parse.
enum class LineKind { ignored, assignment, bad };

// Parses the assignment that starts at i (after any "export").
LineKind parseAssignment(std::string_view line, size_t i, const Scope &scope, DotenvEntry &out)
{
    size_t nameStart = i;
    while (i < line.size() && isNameChar(line[i])) {
        ++i;
    }
    // A line such as "=x" has no name and is refused.
    if (i == nameStart) {
        return LineKind::bad;
    }
    std::string name(line.substr(nameStart, i - nameStart));
    i = skipBlanks(line, i);
    // Blanks are allowed on both sides of "=". A colon works as the separator only with a blank
    // right after it, so "A: b" assigns while "A:b" and a bare "A:" are bad.
    if (i < line.size() && line[i] == '=') {
        i = skipBlanks(line, i + 1);
    } else if (i + 1 < line.size() && line[i] == ':' && isBlank(line[i + 1])) {
        i = skipBlanks(line, i + 1);
    } else {
        return LineKind::bad;
    }
    std::string value;
    if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
        char quote = line[i];
        size_t j = i + 1;
        while (j < line.size() && line[j] != quote) {
            // Inside double quotes a backslash takes the next character with it, so an escaped
            // quote does not end the value. The step of two can land past the end of the line,
            // hence the ">=" in the check after the loop.
            j += (quote == '"' && line[j] == '\\') ? 2 : 1;
        }
        if (j >= line.size()) {
            return LineKind::bad;  // no closing quote
        }
        std::string_view inner = line.substr(i + 1, j - i - 1);
        // Single quotes keep their content verbatim, with neither escapes nor references resolved.
        value = quote == '\'' ? std::string(inner) : expand(inner, true, scope);
        if (!restIsComment(line, j + 1)) {
            return LineKind::bad;
        }
    } else {
        // The first "#" ends an unquoted value even without a blank before it: "A=a#b" gives "a".
        // A value containing "#" needs quotes.
        size_t end = line.find('#', i);
        std::string_view raw = line.substr(i, end == std::string_view::npos ? end : end - i);
        // Trimming comes before expansion, so blanks that a referenced value brings in at its end
        // are kept.
        while (!raw.empty() && isBlank(raw.back())) {
            raw.remove_suffix(1);
        }
        value = expand(raw, false, scope);
    }
    // The entry is written only at this point, so a bad result leaves it untouched and parseLine
    // can try the line a second time.
    out = {std::move(name), std::move(value)};
    return LineKind::assignment;
}

// Tries the line as an "export" form first, then as a plain assignment. The second attempt is what
// lets "export = 1" assign a variable that is itself called export.
LineKind parseLine(std::string_view line, const Scope &scope, DotenvEntry &out)
{
    size_t i = skipBlanks(line, 0);
    if (restIsComment(line, i)) {
        return LineKind::ignored;
    }
    std::string_view rest = line.substr(i);
    // The blank after the word is required, so "exportA=1" assigns exportA.
    if (rest.size() > 6 && rest.substr(0, 6) == "export" && isBlank(rest[6])) {
        size_t after = skipBlanks(line, i + 6);
        size_t nameEnd = after;
        while (nameEnd < line.size() && isNameChar(line[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd > after && restIsComment(line, nameEnd)) {
            // "export NAME" re-exports a name assigned earlier in the file.
            std::string name(line.substr(after, nameEnd - after));
            // The name must match exactly, including case, and the environment is not consulted:
            // exporting a name this file has not assigned yet is a bad line.
            for (const auto &entry : scope.earlier) {
                if (entry.first == name) {
                    return LineKind::ignored;
                }
            }
            return LineKind::bad;
        }
        if (parseAssignment(line, after, scope, out) == LineKind::assignment) {
            return LineKind::assignment;
        }
    }
    return parseAssignment(line, i, scope, out);
}

// Changes ASCII letters alone and does not depend on the locale. It produces the keys of both the
// defaults and the file layer, so every store and lookup has to go through it.
std::string lowerCase(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Turns a settings key into the name of its environment variable: "tf_port" becomes "TF_PORT".
std::string upperCase(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// The value of a digit in bases up to 36, with 99 for any other character. The caller rejects
// results at or above its base, so one comparison catches both foreign characters and digits too
// large for the base.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

}  // namespace

// Keeps "not set" apart from "set but empty". The text is copied because a later change to the
// environment may invalidate getenv's pointer.
std::optional<std::string> processEnv(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Error parseDotenv(std::string_view text, const EnvLookup &env, std::vector<DotenvEntry> &out)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // Entries are gathered here and moved to out at the very end, so a failure on a late line
    // leaves the caller's list alone.
    std::vector<DotenvEntry> entries;
    Scope scope{entries, env};
    size_t number = 0;
    size_t total = 0;  // bytes of all values so far
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no newline; taking the whole remainder then empties text and ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        DotenvEntry entry;
        switch (parseLine(line, scope, entry)) {
        case LineKind::ignored: break;
        case LineKind::assignment:
            total += entry.second.size();
            // The limit covers the sum over the file, not each value. Exactly 1048576 bytes still
            // pass, and names do not count.
            if (total > kMaxDotenvValueBytes) {
                return DecodeError{"values longer than " + std::to_string(kMaxDotenvValueBytes) +
                                   " bytes in all by line " + std::to_string(number)};
            }
            entries.push_back(std::move(entry));
            break;
        case LineKind::bad:
            return DecodeError{"unexpected character in line " + std::to_string(number)};
        }
    }
    out = std::move(entries);
    return {};
}

namespace {

// Matching is exact, so spellings such as "yes", "on" or "tRUE" are in neither list. The helpers
// take arrays of six, so a list of another length needs their signatures changed.
constexpr std::string_view trueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view falseWords[] = {"0", "f", "F", "FALSE", "false", "False"};

bool among(std::string_view text, const std::string_view (&words)[6])
{
    return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

// The words of a list for a message: "1, t, T, TRUE, true, True".
std::string wordList(const std::string_view (&words)[6])
{
    std::string out;
    for (std::string_view w : words) {
        out += (out.empty() ? "" : ", ") + std::string(w);
    }
    return out;
}

}  // namespace

// Gives false for unrecognised text as well. loadConfig uses readBool instead, where a misspelt
// word can be told from a real false.
bool parseBool(std::string_view text)
{
    return among(text, trueWords);
}

std::optional<bool> readBool(std::string_view text)
{
    if (among(text, trueWords)) {
        return true;
    }
    if (among(text, falseWords)) {
        return false;
    }
    return std::nullopt;
}

int64_t parseInt64(std::string_view s)
{
    return readInt64(s).value_or(0);
}

std::optional<std::chrono::milliseconds> readSeconds(std::string_view s)
{
    // Whole seconds with an optional fraction of up to three digits.
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    // Also true for empty text, which is why the condition below tests for an empty whole part and
    // for a dot with nothing after it.
    auto allDigits = [](std::string_view t) {
        return t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Nine digits at most keep the count of milliseconds far inside 64 bits. Signs, ".5", "5." and
    // "1.2345" are refused.
    if (whole.empty() || whole.size() > 9 || !allDigits(whole) || fraction.size() > 3 ||
        !allDigits(fraction) || (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    int64_t ms = 0;
    for (char c : whole)
        ms = ms * 10 + (c - '0');
    ms *= 1000;
    // The first decimal is worth 100 ms, the next 10, the third 1: "0.25" gives 2*100 + 5*10 = 250
    // ms.
    int64_t scale = 100;
    for (char c : fraction) {
        ms += (c - '0') * scale;
        scale /= 10;
    }
    // "0" and "0.000" are well formed but come to nothing, and a deadline must be above zero.
    if (ms <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

std::optional<int64_t> readInt64(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    int base = 10;
    bool prefixed = false;  // a prefix may be followed by "_"
    // A lone "0" is too short for this branch and is read as decimal zero.
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            s.remove_prefix(2);
            prefixed = true;
        } else if (p == 'o' || p == 'O') {
            base = 8;
            s.remove_prefix(2);
            prefixed = true;
        } else if (p == 'b' || p == 'B') {
            base = 2;
            s.remove_prefix(2);
            prefixed = true;
        } else {
            // The 0 stays in the text, so "010" reads as 8, and "08" is refused because 8 is no
            // octal digit.
            base = 8;  // the leading 0 is both prefix and digit
        }
    }
    // The negative side reaches one further: 2^63 for "-9223372036854775808", against 2^63 - 1 for
    // positive numbers.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    bool anyDigit = false;
    bool lastWasDigit = prefixed;  // "_" needs a digit or a prefix before it
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // An underscore must sit between digits or between a prefix and a digit: "1_000" and
            // "0x_ff" pass, while "_1", "1_" and "1__0" do not.
            if (!lastWasDigit || i + 1 >= s.size() || s[i + 1] == '_') {
                return std::nullopt;
            }
            lastWasDigit = false;
            continue;
        }
        int d = digitValue(s[i]);
        if (d >= base) {
            return std::nullopt;
        }
        // Tests before multiplying, so value cannot wrap. For a positive decimal,
        // 922337203685477580 may be followed by 7 but not by 8, since (limit - 8) / 10 is already
        // one lower.
        if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        anyDigit = true;
        lastWasDigit = true;
    }
    // Catches a prefix with no digits after it, such as "0x".
    if (!anyDigit) {
        return std::nullopt;
    }
    // Negating while unsigned also works for 2^63, whose positive counterpart does not fit in
    // int64_t.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void Settings::setDefault(const std::string &key, std::string value)
{
    defaults_[lowerCase(key)] = std::move(value);
}

Error Settings::loadFile(const std::string &path, std::map<std::string, std::string> &out) const
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return FileError{"open", path, errno};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return FileError{"read", path, errno};
    }
    std::vector<DotenvEntry> entries;
    if (Error e = parseDotenv(text.str(), env_, entries); failed(e)) {
        return DecodeError{path + ": " + errorText(e)};
    }
    // Names that differ only in case fall together here, and the last in file order wins.
    // References were resolved before this step, while case still mattered.
    for (auto &[name, value] : entries) {
        out[lowerCase(name)] = std::move(value);
    }
    return {};
}

Error Settings::readFile(const std::string &path)
{
    // Loading into a separate map first means a failed load cannot disturb the file layer.
    std::map<std::string, std::string> values;
    if (Error e = loadFile(path, values); failed(e)) {
        return e;
    }
    file_ = std::move(values);
    return {};
}

Error Settings::mergeFile(const std::string &path)
{
    std::map<std::string, std::string> values;
    if (Error e = loadFile(path, values); failed(e)) {
        return e;
    }
    // The old layer is changed only after the whole new file has parsed, so a malformed override
    // file contributes nothing, not even its good lines.
    for (auto &[key, value] : values) {
        file_[key] = std::move(value);
    }
    return {};
}

// An empty value is treated differently per layer: an empty environment variable falls through to
// the file, but an empty value in the file is returned and hides the default.
std::string Settings::getString(const std::string &key) const
{
    std::string lower = lowerCase(key);
    if (auto value = env_(upperCase(key)); value && !value->empty()) {
        return *value;
    }
    if (auto it = file_.find(lower); it != file_.end()) {
        return it->second;
    }
    if (auto it = defaults_.find(lower); it != defaults_.end()) {
        return it->second;
    }
    return "";
}

Error Config::loadConfig(const std::string &name, const EnvLookup &env)
{
    // No defaults are given for tf_max_body_bytes and the two TLS keys. For them an empty result
    // means the setting was not given.
    Settings settings(env);
    settings.setDefault("tf_storage_dir", "./store");
    settings.setDefault("tf_auth_enabled", "false");
    settings.setDefault("tf_username", "admin");
    settings.setDefault("tf_password", "");
    settings.setDefault("tf_port", "8080");
    settings.setDefault("tf_ip", "127.0.0.1");
    settings.setDefault("tf_database_url", "");
    settings.setDefault("tf_header_timeout", "30");
    settings.setDefault("tf_body_timeout", "60");
    settings.setDefault("tf_idle_timeout", "120");

    // The base file has to be read before the override is merged, because readFile replaces the
    // whole layer. A failure of either is logged at debug level, and start-up goes on with the
    // remaining layers.
    if (Error e = settings.readFile(".env.dist"); failed(e)) {
        logDebug("Error while reading config file " + errorText(e));
    }
    // An empty name merges the base file again, which changes nothing.
    if (Error e = settings.mergeFile(name.empty() ? ".env.dist" : name); failed(e)) {
        logDebug("Error while reading config file " + errorText(e));
    }

    // A value that does not convert stops the start rather than falling back
    // to false or 0: authentication silently off, or a port nobody chose.
    auto refusal = [](const char *key, const std::string &value, const std::string &why) {
        return InvalidError{upperCase(key) + "=\"" + value + "\" " + why + "; refusing to start"};
    };
    storageDir = settings.getString("tf_storage_dir");
    std::string auth = settings.getString("tf_auth_enabled");
    std::optional<bool> authValue = readBool(auth);
    if (!authValue) {
        return refusal("tf_auth_enabled", auth,
                       "is neither a true word (" + wordList(trueWords) + ") nor a false word (" +
                           wordList(falseWords) + ")");
    }
    authEnabled = *authValue;
    username = settings.getString("tf_username");
    password = settings.getString("tf_password");
    std::string portText = settings.getString("tf_port");
    std::optional<int64_t> portValue = readInt64(portText);
    if (!portValue) {
        return refusal("tf_port", portText, "is not an integer");
    }
    port = *portValue;
    ip = settings.getString("tf_ip");
    databaseUrl = settings.getString("tf_database_url");
    // An empty setting leaves the limit as it was, which is unset in a fresh Config. "0" is
    // accepted and becomes a limit of zero, not the absence of one.
    if (std::string limit = settings.getString("tf_max_body_bytes"); !limit.empty()) {
        std::optional<int64_t> bytes = readInt64(limit);
        if (!bytes || *bytes < 0) {
            return refusal("tf_max_body_bytes", limit, "is not a number of bytes");
        }
        maxBodyBytes = static_cast<uint64_t>(*bytes);
    }
    // Pairs each key with a pointer to its field, so the three deadlines share one conversion and
    // one refusal. A further deadline needs a default above, or its empty text is refused here.
    for (auto [key, field] :
         {std::pair{"tf_header_timeout", &headerTimeout},
          std::pair{"tf_body_timeout", &bodyTimeout}, std::pair{"tf_idle_timeout", &idleTimeout}}) {
        std::string text = settings.getString(key);
        std::optional<std::chrono::milliseconds> value = readSeconds(text);
        if (!value) {
            return refusal(key, text, "is not a positive number of seconds");
        }
        *field = *value;
    }
    tlsCertFile = settings.getString("tf_tls_cert_file");
    tlsKeyFile = settings.getString("tf_tls_key_file");
    // Differs when exactly one of the two is given. Both empty means plain HTTP, and the files
    // themselves are not opened here.
    if (tlsCertFile.empty() != tlsKeyFile.empty()) {
        const char *missingKey = tlsCertFile.empty() ? "tf_tls_cert_file" : "tf_tls_key_file";
        const char *givenKey = tlsCertFile.empty() ? "tf_tls_key_file" : "tf_tls_cert_file";
        return refusal(givenKey, settings.getString(givenKey),
                       "is set without " + upperCase(missingKey));
    }
    return {};
}

// Holds a single entry, built afresh on each call. It is filled whether or not authEnabled is set,
// so the caller has to check that flag itself.
std::map<std::string, std::string> Config::getAuthMap() const
{
    return {{username, password}};
}

std::string Config::getAddr() const
{
    return ip + ":" + std::to_string(port);
}

}  // namespace mossgate
