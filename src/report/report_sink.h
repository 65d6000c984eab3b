// Where a report goes. A writer is handed a sink and writes its bytes to it
// in order, in as many pieces as it likes; the sink decides where they land:
// the program's output buffer, the page's temporary file, or a string (the
// Python module, the tests, the fuzzers).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

/// The destination of one report's bytes.
class ReportSink {
 public:
  virtual void writeBytes(const char *data, std::size_t length) = 0;

 protected:
  ~ReportSink() = default;
};

/// The report as a string, in `text`.
class StringSink final : public ReportSink {
 public:
  void writeBytes(const char *data, std::size_t length) override { text.append(data, length); }
  std::string text;
};

/// The report into `stream`; the caller checks the stream for errors.
class FileSink final : public ReportSink {
 public:
  explicit FileSink(std::FILE *stream) : stream_(stream) {}
  void writeBytes(const char *data, std::size_t length) override { std::fwrite(data, 1, length, stream_); }

 private:
  std::FILE *stream_;
};

/// The report into the program's output buffer (io/output_buffer.h), as the
/// listing goes; the caller flushes it and asks outputFailed().
class OutputBufferSink final : public ReportSink {
 public:
  void writeBytes(const char *data, std::size_t length) override;
};
