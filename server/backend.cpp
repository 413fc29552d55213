// The state and lock store of mossgate: one plain file per state and per lock.
#include "server/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "server/logger.h"

namespace mossgate {

// ---------------------------------------------------------------- errors

std::string FileError::text() const {
  // This relies on the GNU form of strerror_r, which returns the message pointer and may leave
  // buffer unused, so the return value is what gets printed.
  char buffer[256];
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return op + " " + path + ": " + message;
}

std::string ConflictError::text() const { return "status " + std::to_string(StatusCode); }

std::string errorText(const Error& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        // The test is done at compile time because std::monostate, the alternative that stands for
        // success, has no text() to call.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return "";
        } else {
          return v.text();
        }
      },
      e);
}

// ---------------------------------------------------------------- time stamps

namespace {

// Parses count decimal digits starting at index at. On a non-digit, out is left holding the digits
// read so far, so callers must ignore it when false is returned.
bool digits(std::string_view s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// month must already be 1 to 12, since it indexes the table. The century rule makes February 29
// days long in 2000 but 28 in 1900.
int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Fills a local Timestamp and copies it to out only at the very end, so a rejected text leaves out
// untouched.
bool parseRfc3339(std::string_view s, Timestamp& out) {
  Timestamp t;
  // The shortest accepted form, "2006-01-02T15:04:05Z", has 20 characters. Checking the length
  // first keeps the fixed indexes below within the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
      !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second)) {
    return false;
  }
  // The order matters here: the month is range-checked before daysIn uses it as an index. A leap
  // second written as :60 is refused.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.month, t.year) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  size_t i = 19;
  // A dot counts as a fraction only when a digit follows. Otherwise i stays on the dot and the
  // zone check below rejects the text.
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    // The first fraction digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and then
    // 50,000,000. After nine digits scale has reached 0 and further digits add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      t.nanosecond += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;  // digits past nanoseconds are dropped
    }
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") {
    t.offsetMinutes = 0;
  } else {
    int hours = 0;
    int minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(zone, 1, 2, hours) || !digits(zone, 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return false;
    }
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    t.offsetMinutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  t.set = true;
  out = t;
  return true;
}

// ---------------------------------------------------------------- lock documents

namespace {

// Nesting limit for JsonReader. Its value, object and array methods call each other recursively,
// so without a limit the input would decide how much stack is used.
constexpr int maxDepth = 10000;

// Appends cp as one to four UTF-8 bytes, for example U+20AC as E2 82 AC. It does not check cp:
// callers pass at most 0x10FFFF and replace lone surrogates beforehand.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// U+FFFD, the Unicode replacement character, put in place of malformed bytes and unpaired
// surrogate escapes.
constexpr uint32_t replacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    // The lead byte fixes the length and supplies the top bits of cp. C0 and C1 are left out
    // because they could only begin overlong two-byte forms, which is why the overlong test below
    // covers just lengths 3 and 4.
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // A value that fits a shorter form is refused: E0 80 80 has a valid shape but gives cp 0, below
  // 0x800. Encoded surrogates and values above 0x10FFFF are refused as well.
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON reader over one text, enough to validate any value and
// to decode strings.
class JsonReader {
 public:
  // The reader keeps a view, not a copy, so the text must outlive it. The parsing methods advance
  // i_ and return false on failure, with the reason in error_.
  explicit JsonReader(std::string_view text) : s_(text) {}

  const std::string& error() const { return error_; }
  bool atEnd() const { return i_ == s_.size(); }
  // At the end of the text this gives '\0', which matches no JSON token, so callers can test the
  // next character without a bounds check. A real NUL byte looks the same; atEnd tells the two
  // apart.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool fail(const std::string& message) {
    // The first failure is kept. Outer levels may call fail again while unwinding, and their
    // message must not hide the original cause and offset.
    if (error_.empty()) {
      error_ = message + " at offset " + std::to_string(i_);
    }
    // Returning false lets callers write "return fail(...)" and chain calls with && and ||.
    return false;
  }

  bool unexpected(const char* context) {
    if (atEnd()) {
      return fail("unexpected end of JSON input");
    }
    return fail(std::string("invalid character looking for ") + context);
  }

  bool expect(char c, const char* context) {
    skipSpace();
    if (peek() != c) {
      return unexpected(context);
    }
    ++i_;
    return true;
  }

  bool literal(std::string_view word) {
    // What follows the word is not examined here. For "nullx" the word matches, and the stray x is
    // then rejected by the enclosing container or by the end-of-text check.
    if (s_.substr(i_, word.size()) != word) {
      return unexpected("beginning of value");
    }
    i_ += word.size();
    return true;
  }

  bool isNull() const { return s_.substr(i_, 4) == "null"; }

  // Reads the string at the current position (which is '"') into out, if given.
  bool string(std::string* out) {
    // Steps over the opening quote. Escapes and control characters are checked even when out is
    // null, so skipped strings are held to the same rules as decoded ones.
    ++i_;
    while (true) {
      if (atEnd()) {
        return fail("unexpected end of JSON input");
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return fail("invalid control character in string literal");
      }
      if (c == '\\') {
        if (!escape(out)) {
          return false;
        }
        continue;
      }
      // Malformed UTF-8 is not an error: a bad byte yields one U+FFFD and the scan moves on by a
      // single byte, so a valid sequence right after it is still recognised.
      size_t n = utf8Length(s_, i_);
      if (out != nullptr) {
        if (n == 0) {
          appendUtf8(*out, replacement);
        } else {
          out->append(s_.substr(i_, n));
        }
      }
      i_ += n == 0 ? 1 : n;
    }
  }

  // Validates the value at the current position and skips it.
  bool value(int depth) {
    skipSpace();
    // Containers pass depth + 1 down to their elements, so this one test limits objects and arrays
    // in whatever mixture they are nested.
    if (depth > maxDepth) {
      return fail("exceeded max depth");
    }
    switch (peek()) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Everything else goes to number, which also reports characters that cannot begin a value,
        // as well as the end of the text.
        return number();
    }
  }

  // Reads an object; member(name) is called at each member's value and
  // must consume it (nullptr: every value is skipped).
  bool object(int depth, const std::function<bool(const std::string&)>* member) {
    // The caller must already have seen '{' here. The empty object is handled before the loop, so
    // after a comma another key is required and {"a":1,} is refused.
    ++i_;
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skipSpace();
      if (peek() != '"') {
        return unexpected("beginning of object key string");
      }
      std::string name;
      // The name is decoded only when a callback needs it. When values are merely skipped, the key
      // is still validated but nothing is stored.
      if (!string(member != nullptr ? &name : nullptr) || !expect(':', "':' after object key")) {
        return false;
      }
      skipSpace();
      // The position is at the first character of the value when the callback runs, so the
      // callback can look at it with peek or isNull before choosing how to consume it.
      if (!(member != nullptr ? (*member)(name) : value(depth))) {
        return false;
      }
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return expect('}', "',' or '}' after object key:value pair");
    }
  }

 private:
  bool escape(std::string* out) {
    // A backslash as the last character has nothing to escape. Moving past it makes the reported
    // offset the end of the text.
    if (i_ + 1 >= s_.size()) {
      ++i_;
      return fail("unexpected end of JSON input");
    }
    char e = s_[i_ + 1];
    i_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int32_t cp = hex4();
        if (cp < 0) {
          return fail("invalid character in \\u hexadecimal character escape");
        }
        uint32_t code = static_cast<uint32_t>(cp);
        if (code >= 0xD800 && code < 0xDC00) {
          // A high surrogate pairs with a following \u low surrogate.
          if (s_.substr(i_, 2) == "\\u") {
            size_t mark = i_;
            i_ += 2;
            int32_t low = hex4();
            if (low < 0) {
              return fail("invalid character in \\u hexadecimal character escape");
            }
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            } else {
              code = replacement;
              i_ = mark;  // the second escape stands on its own
            }
          } else {
            code = replacement;
          }
        } else if (code >= 0xDC00 && code < 0xE000) {
          code = replacement;
        }
        if (out != nullptr) {
          appendUtf8(*out, code);
        }
        return true;
      }
      default:
        return fail("invalid character in string escape code");
    }
    if (out != nullptr) {
      *out += plain;
    }
    return true;
  }

  int32_t hex4() {
    // With fewer than four characters left the position goes to the end of the text. On a bad
    // digit below it stays put, and it advances only when all four digits are valid.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return -1;
    }
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(s_[i_ + static_cast<size_t>(k)]);
      if (h < 0) {
        return -1;
      }
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  bool array(int depth) {
    ++i_;
    skipSpace();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    while (true) {
      // After a comma the loop comes back here and needs a value, so "[1,]" fails in number on the
      // ']'.
      if (!value(depth)) {
        return false;
      }
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return expect(']', "',' or ']' after array element");
    }
  }

  // Consumes decimal digits and tells whether there was at least one, which lets number refuse
  // "1." and "1e".
  bool digitRun() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    return i_ > start;
  }

  bool number() {
    if (peek() == '-') {
      ++i_;
    }
    // A leading zero stands alone. In "01" only the 0 is taken, and the 1 left over is rejected by
    // whatever reads next.
    if (peek() == '0') {
      ++i_;
    } else if (peek() < '1' || peek() > '9' || !digitRun()) {
      return unexpected("beginning of value");
    }
    if (peek() == '.') {
      ++i_;
      if (!digitRun()) {
        return unexpected("digit after decimal point");
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') {
        ++i_;
      }
      if (!digitRun()) {
        return unexpected("digit in exponent");
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

// Only the letters A to Z are folded; other bytes must be identical. Used to match member names
// without regard to case.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Clears out and then fills it member by member, so after a failure it may hold part of the
// document. Callers use it only on success.
Error decodeLockInfo(std::string_view body, LockInfo& out) {
  out = LockInfo{};
  JsonReader reader(body);
  reader.skipSpace();
  bool ok;
  if (reader.peek() == '{') {
    // texts and names run in parallel and must stay in the same order. The nullptr marks Created,
    // which is parsed as a time instead of being stored as text.
    std::string* texts[] = {&out.ID, &out.Operation, &out.Info, &out.Who, &out.Version,
                            nullptr, &out.Path};
    static constexpr std::string_view names[] = {"ID",      "Operation", "Info", "Who",
                                                 "Version", "Created",   "Path"};
    std::function<bool(const std::string&)> member = [&](const std::string& name) {
      size_t field = std::size(names);
      for (size_t k = 0; k < std::size(names); ++k) {
        if (names[k] == name) {
          field = k;  // an exact match wins
          break;
        }
        // A match that differs only in case is remembered while the search goes on for an exact
        // one. Thus "id" fills ID.
        if (field == std::size(names) && equalFoldAscii(names[k], name)) {
          field = k;
        }
      }
      if (field == std::size(names)) {
        // Unknown members are skipped, but their values must still be valid JSON.
        return reader.value(1);
      }
      if (reader.isNull()) {
        return reader.literal("null");  // null leaves the field as it is
      }
      if (reader.peek() != '"') {
        // The value is read to its end before the type is refused, so a syntax error inside it is
        // the one reported. For a well-formed number or object, fail supplies the message.
        return reader.value(1) &&
               reader.fail("cannot decode a non-string into the member " +
                           std::string(names[field]));
      }
      std::string text;
      if (!reader.string(&text)) {
        return false;
      }
      if (texts[field] != nullptr) {
        *texts[field] = std::move(text);
        return true;
      }
      if (!parseRfc3339(text, out.Created)) {
        return reader.fail("member Created is not an RFC 3339 time");
      }
      return true;
    };
    ok = reader.object(1, &member);
  } else if (reader.isNull()) {
    // A bare null is accepted as a document and leaves the cleared defaults in out.
    ok = reader.literal("null");
  } else {
    ok = reader.value(0) && reader.fail("cannot decode a non-object into a lock document");
  }
  if (ok) {
    reader.skipSpace();
    // Only white space may follow the value; "{} x" is refused.
    ok = reader.atEnd() || reader.fail("invalid character after top-level value");
  }
  if (!ok) {
    return DecodeError{"json: " + reader.error()};
  }
  return {};
}

// ---------------------------------------------------------------- files

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // Copying is disabled because two owners would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now and reports the failure, which a write may only show here.
  int close() {
    int rc = ::close(fd_);
    // Forgets the number even when the close failed. The system may hand it out again at once, and
    // the destructor must not close a descriptor that now belongs to another thread.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The system refuses paths with a NUL; so do we, before a call could see a shorter one.
bool badPath(const std::string& path) { return path.find('\0') != std::string::npos; }

// 0 when path exists, else the errno of the check.
int statPath(const std::string& path) {
  if (badPath(path)) {
    return EINVAL;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Only ENOENT counts as missing. Other failures, such as a denied directory, count as present, so
// the operation that follows reports the real error.
bool missing(const std::string& path) { return statPath(path) == ENOENT; }

Error readWhole(const std::string& path, std::string& out) {
  if (badPath(path)) {
    return FileError{"open", path, EINVAL};
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return FileError{"open", path, errno};
  }
  struct stat st;
  // The file size is just a first guess for the buffer. If it is unknown or zero, reading starts
  // with one byte and the buffer grows as needed.
  size_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string data;
  data.resize(size + 1);  // one spare byte sees the end without a second read
  size_t used = 0;
  while (true) {
    // There must be room before the call, because a zero-length read returns 0 and would pass for
    // the end of the file. A 10-byte file gets 11 bytes, so the read that finds the end needs no
    // growth.
    if (used == data.size()) {
      data.resize(data.size() * 2);
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return FileError{"read", path, errno};
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  out = std::move(data);
  return {};
}

// Returns 0 or the errno. A single write may take only part of the data, so the loop drops what
// was accepted and goes on with the rest.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Gives "/" for "/a" and "." for a bare name, so the result can be opened as a directory in either
// case.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Shared by the threads of this process to keep their temporary names apart; the process id in the
// name separates processes.
std::atomic<uint64_t> tempCounter{0};

// Writes data to a new temporary file beside path (ending in ".tmp", so it
// is never taken for a state or a lock), flushed to disk when durable.
Error writeTemp(const std::string& path, std::string_view data, bool durable, std::string& temp) {
  if (badPath(path)) {
    return FileError{"open", path, EINVAL};
  }
  int fd = -1;
  while (fd < 0) {
    temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(++tempCounter) + ".tmp";
    // O_EXCL refuses a name that already exists, such as one left by an earlier process with the
    // same id. The loop then tries the next counter value.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      return FileError{"open", path, errno};
    }
  }
  Fd file(fd);
  int err = writeAll(file.get(), data);
  // The data must reach the disk before placeFile renames the file. Otherwise a crash could leave
  // the new name pointing at incomplete content.
  if (err == 0 && durable && ::fdatasync(file.get()) != 0) {
    err = errno;
  }
  // The file is closed even after a failed write, but the earlier error is the one kept, since it
  // names the cause.
  if (file.close() != 0 && err == 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return FileError{"write", path, err};
  }
  return {};
}

enum class Placement {
  replace,  // flushed, renamed over path, directory flushed
  create,   // linked to path, which fails with EEXIST when path exists
};

// Puts data at path, whole or not at all, through a temporary file.
Error placeFile(const std::string& path, std::string_view data, Placement how) {
  bool replace = how == Placement::replace;
  std::string temp;
  if (Error e = writeTemp(path, data, replace, temp); failed(e)) {
    return e;
  }
  // Both calls act on the name in one step. rename swaps out an existing file, while link refuses
  // one, which lets a single creator win even between processes.
  int rc = replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  // After link the file has two names and the temporary one must go. After a successful rename the
  // temporary name no longer exists.
  if (!replace || err != 0) {
    ::unlink(temp.c_str());
  }
  if (err != 0) {
    return FileError{"write", path, err};
  }
  if (replace) {
    // The rename itself is a change to the directory, so the directory is flushed too. If that
    // flush fails, an error is returned although the new content is already at path.
    Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0) {
      return FileError{"write", path, errno};
    }
  }
  return {};
}

Error removeFile(const std::string& path) {
  if (badPath(path)) {
    return FileError{"remove", path, EINVAL};
  }
  if (::unlink(path.c_str()) != 0) {
    return FileError{"remove", path, errno};
  }
  return {};
}

// Lexical clean: repeated separators collapsed, "." dropped, "x/.." removed.
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path[0] == '/';
  std::string out;
  // Marks the part of out that ".." cannot remove: the root slash, or leading ".." parts.
  // "a/../../b" shrinks to nothing, then gains "..", and ends as "../b".
  size_t dotdot = 0;  // out is never shortened below this
  if (rooted) {
    out = "/";
    dotdot = 1;
  }
  size_t r = rooted ? 1 : 0;
  size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // There is a component to drop, so out is cut back to the slash before it. At the root there
      // is none, and the ".." has no effect: "/../a" gives "/a".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) {
        out += path[r];
      }
    }
  }
  return out.empty() ? "." : out;
}

// Lock and unlock of one lock file take turns, so that unlock's compare and
// remove cannot interleave with a lock of the same id.
std::mutex& lockStripe(const std::string& lockPath) {
  // A fixed set of mutexes avoids keeping one per lock file. Two paths may share a mutex and then
  // merely wait for each other; the same path always gets the same one. They order threads of this
  // process only.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(lockPath) % stripes.size()];
}

const char* conflictFormat = "state is locked with diffrend id ";

void logConflict(const std::string& held, const std::string& requested) {
  logInfo(conflictFormat + held + ", but follow id requestd lock " + requested);
}

// Reads and decodes the held lock at path, logging a failure.
Error readHeldLock(const std::string& path, std::string& stored, LockInfo& held) {
  if (Error e = readWhole(path, stored); failed(e)) {
    logError("Can't read file " + path + ". With follow error " + errorText(e));
    return e;
  }
  if (Error e = decodeLockInfo(stored, held); failed(e)) {
    logError("unexpected decoding json error " + errorText(e));
    return e;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the store

std::string Backend::getTfstateFilename(std::string_view id) const {
  static constexpr std::string_view suffix = ".tfstate";
  std::string name(id);
  // The suffix is added only when absent, so "a" and "a.tfstate" name the same state.
  if (!(id.size() >= suffix.size() && id.substr(id.size() - suffix.size()) == suffix)) {
    name += suffix;
  }
  // With no storage directory the name stays relative to the working directory; joining it with
  // "/" would place it at the root instead.
  if (storageDir.empty()) {
    return cleanPath(name);
  }
  return cleanPath(storageDir + "/" + name);
}

std::string Backend::getLockFilename(std::string_view id) const {
  return storageDir + std::string(id) + ".lock";
}

Error Backend::get(std::string_view id, std::string& doc) const {
  std::string path = getTfstateFilename(id);
  // A missing state is logged as information and returned with errnum ENOENT. Other stat errors
  // are left for readWhole to meet and report.
  if (int err = statPath(path); err == ENOENT) {
    logInfo("File " + path + " not found");
    return FileError{"stat", path, err};
  }
  if (Error e = readWhole(path, doc); failed(e)) {
    logWarning("Can't read file " + path + ". With follow error " + errorText(e));
    return e;
  }
  return {};
}

Error Backend::update(std::string_view id, std::string_view doc) const {
  std::string path = getTfstateFilename(id);
  // Because the file is replaced by rename, a concurrent get reads either the old document or the
  // new one, not a mixture.
  if (Error e = placeFile(path, doc, Placement::replace); failed(e)) {
    logWarning("Can't write file " + path + ". Got follow error " + errorText(e));
    return e;
  }
  return {};
}

Error Backend::purge(std::string_view id) const {
  std::string path = getTfstateFilename(id);
  // Deleting a state that does not exist counts as success, so the request can be repeated.
  if (missing(path)) {
    logInfo("File " + path + " not found");
    return {};
  }
  if (Error e = removeFile(path); failed(e)) {
    logWarning("Can't delete file " + path + ". Got follow error " + errorText(e));
    return e;
  }
  return {};
}

Error Backend::lock(std::string_view id, std::string_view body, std::string& reply) const {
  std::string path = getLockFilename(id);
  LockInfo requested;
  // The body is decoded before the mutex is taken, so a malformed request fails early without
  // holding up other lock calls.
  if (Error e = decodeLockInfo(body, requested); failed(e)) {
    logError("unexpected decoding json error " + errorText(e));
    return e;
  }
  std::lock_guard turn(lockStripe(path));
  if (missing(path)) {
    // The body is stored exactly as received, including members that LockInfo does not know.
    Error e = placeFile(path, body, Placement::create);
    auto* file = std::get_if<FileError>(&e);
    if (!failed(e)) {
      reply.assign(body);
      return {};
    }
    // EEXIST is the one failure that goes on to the comparison below.
    if (file == nullptr || file->errnum != EEXIST) {
      logError("Can't write lock file " + path + ". Got follow error " + errorText(e));
      return e;
    }
    // Another process took it between the check and the link: compare with its lock.
  }
  std::string stored;
  LockInfo held;
  if (Error e = readHeldLock(path, stored, held); failed(e)) {
    return e;
  }
  // Ownership is decided by ID alone. A repeated request with the held ID succeeds and gets the
  // stored document, which may differ from its own body in other members.
  if (held.ID != requested.ID) {
    logConflict(held.ID, requested.ID);
    return ConflictError{409};
  }
  reply = std::move(stored);
  return {};
}

Error Backend::unlock(std::string_view id, std::string_view body) const {
  std::string path = getLockFilename(id);
  LockInfo requested;
  if (Error e = decodeLockInfo(body, requested); failed(e)) {
    logError("unexpected decoding json error " + errorText(e));
    return e;
  }
  std::lock_guard turn(lockStripe(path));
  // Unlocking something that is not locked succeeds, but only after the body has been decoded; a
  // malformed body is refused either way.
  if (missing(path)) {
    logInfo("lock file " + path + " is deleted so notting to do.");
    return {};
  }
  std::string stored;
  LockInfo held;
  if (Error e = readHeldLock(path, stored, held); failed(e)) {
    return e;
  }
  if (held.ID != requested.ID) {
    logConflict(held.ID, requested.ID);
    return ConflictError{409};
  }
  // The mutex is still held, so no other thread can change the lock between the comparison above
  // and this removal.
  if (Error e = removeFile(path); failed(e)) {
    logWarning("Can't delete file " + path + ". Got follow error " + errorText(e));
    return e;
  }
  return {};
}

}  // namespace mossgate
