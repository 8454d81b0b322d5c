/*
 * Composes prefixed log lines and delivers them to one shared sink. A message object collects text
 * as a stream, and its destructor hands the finished line to the sink, where a mutex keeps lines
 * from different threads apart. Until a destination is usable the sink holds recent lines, and
 * SetLogFile writes them out after the banner.
 */
#include "utils/logging.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "utils/platform.h"

namespace tamrik {

LogSink& LogSink::Instance() {
  // Never destroyed, so that lines logged while the process exits still have a sink.
  static LogSink* const sink = new LogSink();
  return *sink;
}

void LogSink::SetLogFile(const std::string& name) {
  std::lock_guard lock(mutex_);
  // This also covers a name that failed to open: repeating it neither retries nor reports again.
  if (name == name_) return;
  name_ = name;
  open_failed_ = false;
  if (file_.is_open()) file_.close();
  if (name_.empty()) return;
  if (name_ != kStderrName) {
    file_.open(name_, std::ios::app);
    if (!file_.is_open()) {
      open_failed_ = true;
      std::cerr << "Cannot open log file: " << name_ << std::endl;
      return;
    }
  }
  std::ostream& out = name_ == kStderrName ? std::cerr : file_;
  out << "\n\n============= Log started. =============" << std::endl;
  for (const std::string& line : buffer_) out << line << std::endl;
  buffer_.clear();
}

void LogSink::Write(const std::string& line) {
  std::lock_guard lock(mutex_);
  WriteLocked(line);
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again.
void LogSink::WriteLocked(const std::string& line) {
  if (name_.empty() || open_failed_) {
    buffer_.push_back(line);
    if (buffer_.size() > kBufferLines) buffer_.pop_front();
  } else if (name_ == kStderrName) {
    std::cerr << line << std::endl;
  } else {
    file_ << line << std::endl;
  }
}

std::string FormatLogTimestamp(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  const auto since_epoch = time.time_since_epoch();
  // Rounding down keeps the microseconds within 0 to 999999 even before the epoch: -1 us becomes
  // second -1 plus 999999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof(text), "%m%d %T", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%06d", static_cast<int>(micros));
  return std::string(text, length) + fraction;
}

std::string_view LogSourceName(std::string_view file) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // A dot before the last slash belongs to a directory name and must stay.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    file = file.substr(0, dot);
  }
  return file;
}

LogMessage::LogMessage(std::string_view file, int line) {
  *this << FormatLogTimestamp(std::chrono::system_clock::now()) << ' ' << CurrentThreadId() << ' '
        << LogSourceName(file) << ':' << line << "] ";
}

LogMessage::~LogMessage() {
  // An exception leaving a destructor would end the process.
  try {
    LogSink::Instance().Write(str());
  } catch (...) {
    // Logging never fails its caller.
  }
}

StderrLogMessage::StderrLogMessage(std::string_view file, int line) : log_(file, line) {}

StderrLogMessage::~StderrLogMessage() {
  const std::string text = str();
  std::cerr << text << std::endl;
  // log_ is destroyed after this body, and that is when the prefixed line reaches the sink.
  log_ << text;
}

}  // namespace tamrik
