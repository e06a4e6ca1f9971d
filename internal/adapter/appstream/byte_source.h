// Streams of document bytes: a file, a gzip stream with a cap on its inflated
// size, memory and std::istream. The reader pulls chunks from them straight
// into the XML parser's buffer, so no document is ever held whole in memory.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace appstream {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

// A file opened read-only; closed with the source.
class FileSource : public ByteSource {
 public:
  // Fails with the system's reason ("no such file or directory").
  static base::Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  std::string_view bytes_;
};

class StreamSource : public ByteSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  std::istream& in_;
};

// The inflated bytes of a gzip stream (concatenated members included). The
// stream must begin with a gzip header; more than `max_inflated` bytes of
// output is an error, like a corrupt stream.
class GzipSource : public ByteSource {
 public:
  // Reads and checks the header; fails when it is missing or cut short.
  static base::Result<std::unique_ptr<GzipSource>> Open(std::unique_ptr<ByteSource> compressed,
                                                        std::uint64_t max_inflated);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  GzipSource(std::unique_ptr<ByteSource> compressed, std::uint64_t max_inflated);
  base::Result<void> Fill();

  std::unique_ptr<ByteSource> compressed_;
  std::uint64_t max_inflated_;
  std::uint64_t inflated_ = 0;
  z_stream z_{};
  bool z_ready_ = false;
  bool member_ended_ = false;
  bool input_ended_ = false;
  std::unique_ptr<unsigned char[]> in_buf_;
};

// Reads another source ahead on a thread of its own, so that producing the
// bytes (inflating a gzip stream) overlaps with consuming them (parsing). At
// most a few chunks wait between the two. Errors arrive in stream order.
// When no thread can be started, the source is read on the caller's thread.
class ReadAheadSource : public ByteSource {
 public:
  explicit ReadAheadSource(std::unique_ptr<ByteSource> inner);
  // Stops the reading thread and waits for it.
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;

  struct Pipe;

 private:
  std::unique_ptr<ByteSource> inner_;
  std::shared_ptr<Pipe> pipe_;  // null when reading on the caller's thread
};

}  // namespace appstream
