#include "queryagent/querylog.h"

#include "base/ownfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace twa::queryagent {

namespace {

constexpr size_t kDefaultBufferSize = 4096;

// The first character of s, decoded; U+FFFD when s does not start with a
// valid UTF-8 sequence.
char32_t FirstRune(std::string_view s) {
  // s must not be empty, as b(0) is read unchecked; NeedsQuotes returns early for an empty field.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  constexpr char32_t kError = 0xFFFD;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates fit the bit pattern but are not valid characters. E2 80 83
    // gives 0x2003, a space; E0 80 A0 gives 0x20 and is refused.
    return (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) ? kError : r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return (r < 0x10000 || r > 0x10FFFF) ? kError : r;
  }
  return kError;
}

// Unicode white space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsSpace(FirstRune(f));
}

void AppendField(std::string& out, std::string_view f) {
  if (!NeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

std::string CSVRow(std::initializer_list<std::string_view> fields) {
  std::string row;
  bool first = true;
  for (auto f : fields) {
    if (!first) row += ',';
    first = false;
    AppendField(row, f);
  }
  row += '\n';
  return row;
}

std::string LocalTimeString(redis::WallTime t) {
  // Flooring rather than truncating keeps the fraction non-negative before 1970: -1.5 s becomes -2
  // s plus 500000000 ns, printed as .5.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = Format("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = Format("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes divide as positive numbers: -12600 s
  // gives 3 and 30, printed as -0330.
  if (off < 0) off = -off;
  AppendFormat(out, " %c%02d%02d %s", sign, off / 3600, off / 60 % 60,
               tm.tm_zone ? tm.tm_zone : "");
  return out;
}

QueryLog::QueryLog(int fd, std::string path, int64_t bufferSize)
    : fd_(fd),
      path_(std::move(path)),
      cap_(bufferSize < 1 ? kDefaultBufferSize : static_cast<size_t>(bufferSize)) {
  buf_.reserve(cap_);
}

QueryLog::~QueryLog() { Close(); }

Error QueryLog::writeOut(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return Error("write " + path_ + ": file already closed");
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + path_ + ": " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error QueryLog::Flush() {
  if (buf_.empty()) return Error();
  Error err = writeOut(buf_);
  buf_.clear();
  return err;
}

Error QueryLog::Write(const redis::QueryEvent& e) {
  std::string row =
      CSVRow({LocalTimeString(e.Timestamp()), std::to_string(e.QueryID()), e.Digest(), e.Text()});
  // Earlier rows go out first, which keeps the file in order; if that fails, this row is not kept
  // either. With a 4096-byte cap, 4000 buffered bytes and a 200-byte row cause a flush, then the
  // row is buffered.
  if (buf_.size() + row.size() > cap_) {
    if (Error err = Flush()) return err;
  }
  // A row longer than the whole buffer goes straight to the file.
  if (row.size() >= cap_) return writeOut(row);
  buf_ += row;
  return Error();
}

Error QueryLog::Close() {
  if (fd_ < 0) return Error();
  Error err = Flush();
  if (::close(fd_) != 0 && !err) err = Error("close " + path_ + ": " + ErrnoText(errno));
  // Marks the log closed even when close failed, so the destructor's Close returns at once and
  // cannot close a reused descriptor number.
  fd_ = -1;
  return err;
}

namespace {

std::mutex gQueryLogMu;
std::unique_ptr<QueryLog> gQueryLog;  // guarded by gQueryLogMu

}  // namespace

Error OpenQueryLog(const std::string& path, int64_t bufferSize) {
  // Rows carry client bytes: never appended through a link someone else
  // placed, nor in a directory they may write.
  auto f = OpenOwnFile(path, O_RDWR | O_CREAT | O_APPEND, 0640);
  if (!f) return f.error();
  int fd = *f;
  auto log = std::make_unique<QueryLog>(fd, path, bufferSize);
  std::lock_guard<std::mutex> l(gQueryLogMu);
  gQueryLog = std::move(log);
  return Error();
}

Error WriteQueryLog(const redis::QueryEvent& e) {
  std::lock_guard<std::mutex> l(gQueryLogMu);
  if (!gQueryLog) return Error();
  return gQueryLog->Write(e);
}

bool QueryLogOpen() {
  std::lock_guard<std::mutex> l(gQueryLogMu);
  return gQueryLog != nullptr;
}

void QueryLogFlusher(TickChan& ticks) {
  while (ticks.Recv()) {
    // The lock is taken only after a tick arrives, so waiting for one does not block the sampler's
    // writes.
    std::lock_guard<std::mutex> l(gQueryLogMu);
    if (gQueryLog) gQueryLog->Flush();
  }
}

Error CloseQueryLog() {
  std::lock_guard<std::mutex> l(gQueryLogMu);
  if (!gQueryLog) return Error();
  Error err = gQueryLog->Close();
  gQueryLog.reset();
  return err;
}

}  // namespace twa::queryagent
