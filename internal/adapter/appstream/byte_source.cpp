/*
 * Delivers document bytes in pieces through one Read call, where 0 means the end of the stream and
 * an error is a failed result. Sources can be stacked: GzipSource owns the source of compressed
 * bytes and inflates from it, and ReadAheadSource owns any source and reads it on a second thread.
 * That thread and the consumer share a Pipe guarded by a mutex, with a bounded queue of chunks
 * between them. The destructor stops and joins the thread before the inner source goes away.
 */
#include "internal/adapter/appstream/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace appstream {
namespace {

constexpr std::size_t kCompressedChunk = 128 * 1024;
// With four chunks waiting at most, the queue holds up to 1 MiB.
constexpr std::size_t kReadAheadChunk = 256 * 1024;
constexpr std::size_t kReadAheadChunks = 4;  // waiting between the two threads at most

base::Error SystemError(int err) { return base::Error(std::strerror(err)); }

}  // namespace

// --- FileSource ---------------------------------------------------------------

base::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError(errno));
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::~FileSource() { ::close(fd_); }

base::Result<std::size_t> FileSource::Read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // tried again.
    if (errno != EINTR) return base::Fail(SystemError(errno));
  }
}

// --- MemorySource and StreamSource ---------------------------------------------

base::Result<std::size_t> MemorySource::Read(char* buffer, std::size_t size) {
  // Once all bytes are handed out n is 0, which is the end mark.
  const std::size_t n = std::min(size, bytes_.size());
  std::memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

base::Result<std::size_t> StreamSource::Read(char* buffer, std::size_t size) {
  in_.read(buffer, static_cast<std::streamsize>(size));
  // A short last read sets the stream's fail and eof bits too, so only bad() counts as an error;
  // gcount tells how much arrived.
  if (in_.bad()) return base::Fail("read error");
  return static_cast<std::size_t>(in_.gcount());
}

// --- GzipSource -----------------------------------------------------------------

GzipSource::GzipSource(std::unique_ptr<ByteSource> compressed, std::uint64_t max_inflated)
    : compressed_(std::move(compressed)),
      max_inflated_(max_inflated),
      in_buf_(std::make_unique<unsigned char[]>(kCompressedChunk)) {}

GzipSource::~GzipSource() {
  // Open can fail before zlib is initialised, and then there is no state to release.
  if (z_ready_) inflateEnd(&z_);
}

base::Result<std::unique_ptr<GzipSource>> GzipSource::Open(std::unique_ptr<ByteSource> compressed,
                                                           std::uint64_t max_inflated) {
  std::unique_ptr<GzipSource> gz(new GzipSource(std::move(compressed), max_inflated));
  // The fixed part of the header is 10 bytes; gather at least that much.
  std::size_t have = 0;
  // A source may return fewer bytes than asked for, so one read need not cover the header.
  while (have < 10) {
    auto n = gz->compressed_->Read(reinterpret_cast<char*>(gz->in_buf_.get()) + have, kCompressedChunk - have);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  if (have == 0) return base::Fail("EOF");
  if (have < 10) return base::Fail("unexpected EOF");
  const unsigned char* h = gz->in_buf_.get();
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != Z_DEFLATED) return base::Fail("gzip: invalid header");
  // 16 + MAX_WBITS: a gzip wrapper only, never zlib or raw deflate.
  if (inflateInit2(&gz->z_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot initialise");
  gz->z_ready_ = true;
  // The bytes gathered for the check stay as the first input, because inflate parses the header
  // itself.
  gz->z_.next_in = gz->in_buf_.get();
  gz->z_.avail_in = static_cast<uInt>(have);
  return gz;
}

base::Result<void> GzipSource::Fill() {
  auto n = compressed_->Read(reinterpret_cast<char*>(in_buf_.get()), kCompressedChunk);
  if (!n) return base::Fail(n.error());
  if (*n == 0) input_ended_ = true;
  z_.next_in = in_buf_.get();
  z_.avail_in = static_cast<uInt>(*n);
  return base::Ok();
}

base::Result<std::size_t> GzipSource::Read(char* buffer, std::size_t size) {
  z_.next_out = reinterpret_cast<Bytef*>(buffer);
  z_.avail_out = static_cast<uInt>(size);
  // Loops until at least one byte comes out. Input that yields no output, such as a header, must
  // not return 0, which the caller would take as the end.
  while (z_.avail_out == size) {
    if (z_.avail_in == 0 && !input_ended_) {
      if (auto filled = Fill(); !filled) return base::Fail(filled.error());
    }
    if (member_ended_) {
      // Another member may follow; anything else after a member is an error.
      if (z_.avail_in == 0 && input_ended_) return std::size_t{0};
      if (z_.avail_in == 0) continue;
      // Only the first byte is checked here, as the next may not have been read yet; inflate
      // verifies the rest of the header.
      if (z_.next_in[0] != 0x1f) return base::Fail("gzip: invalid header");
      if (inflateReset(&z_) != Z_OK) return base::Fail("gzip: cannot reset");
      member_ended_ = false;
    }
    // Input that runs out inside a member means a truncated stream.
    if (z_.avail_in == 0 && input_ended_) return base::Fail("unexpected EOF");
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // Z_BUF_ERROR only says that no progress was possible; it is fatal just when no more input
      // can come.
      if (z_.avail_in == 0 && input_ended_) return base::Fail("unexpected EOF");
    } else if (rc != Z_OK) {
      return base::Fail(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "corrupt data"));
    }
  }
  const std::size_t produced = size - z_.avail_out;
  inflated_ += produced;
  // The total runs across all members. With a limit of 100, reads of 60 and 40 pass, while 60 and
  // 60 fail on the second.
  if (inflated_ > max_inflated_) {
    return base::Fail("gzip: inflated size exceeds " + std::to_string(max_inflated_) + " bytes");
  }
  return produced;
}

// --- ReadAheadSource ---------------------------------------------------------------

// The chunks between the reading thread and the consumer.
struct ReadAheadSource::Pipe {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::deque<std::vector<char>> chunks;  // full chunks in order; an empty one ends the stream
  std::optional<base::Error> failure;    // after the chunks, when reading failed
  bool stopped = false;                  // the consumer has gone
  std::vector<std::vector<char>> spare;  // chunks handed out, for reuse
  std::thread reader;
  // The consumer's own:
  std::vector<char> current;  // the chunk being handed out
  std::size_t offset = 0;
  bool ended = false;
};

ReadAheadSource::ReadAheadSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {
  auto pipe = std::make_shared<Pipe>();
  try {
    // The thread shares ownership of the pipe but holds a bare pointer to the inner source, so it
    // must end before inner_ is destroyed.
    pipe->reader = std::thread([pipe, inner = inner_.get()] {
      for (;;) {
        std::vector<char> chunk;
        {
          std::lock_guard lock(pipe->mu);
          if (!pipe->spare.empty()) {
            chunk = std::move(pipe->spare.back());
            pipe->spare.pop_back();
          }
        }
        chunk.resize(kReadAheadChunk);
        // Reads without the lock, so the consumer can take waiting chunks during a slow read.
        base::Result<std::size_t> n = inner->Read(chunk.data(), chunk.size());
        std::unique_lock lock(pipe->mu);
        // The wait comes after the read, so one more chunk can be ready in the thread's hands
        // while four are queued.
        pipe->changed.wait(lock, [&] { return pipe->stopped || pipe->chunks.size() < kReadAheadChunks; });
        if (pipe->stopped) return;
        if (!n) {
          pipe->failure = n.error();
        } else {
          // At the end of the stream this leaves an empty chunk, which is queued as the end mark.
          chunk.resize(*n);
          pipe->chunks.push_back(std::move(chunk));
        }
        const bool ended = !n || *n == 0;
        lock.unlock();
        pipe->changed.notify_all();
        if (ended) return;
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread: read on the caller's thread
  }
  pipe_ = std::move(pipe);
}

ReadAheadSource::~ReadAheadSource() {
  if (!pipe_) return;
  {
    std::lock_guard lock(pipe_->mu);
    pipe_->stopped = true;
  }
  pipe_->changed.notify_all();
  // Waits for a read in progress to return, since it still uses inner_.
  pipe_->reader.join();
}

base::Result<std::size_t> ReadAheadSource::Read(char* buffer, std::size_t size) {
  if (!pipe_) return inner_->Read(buffer, size);
  Pipe& p = *pipe_;
  if (p.ended) return std::size_t{0};
  if (p.offset == p.current.size()) {
    std::unique_lock lock(p.mu);
    // Gives the used buffer back, so the reader need not allocate a new one for each chunk.
    if (!p.current.empty()) p.spare.push_back(std::move(p.current));
    p.changed.wait(lock, [&] { return !p.chunks.empty() || p.failure; });
    // A failure is reported only when the queue is empty, so the bytes read before it are
    // delivered first.
    if (p.chunks.empty()) return base::Fail(*p.failure);
    p.current = std::move(p.chunks.front());
    p.chunks.pop_front();
    p.offset = 0;
    lock.unlock();
    p.changed.notify_all();
    if (p.current.empty()) {
      p.ended = true;
      return std::size_t{0};
    }
  }
  // A chunk can serve several calls: 256 KiB read with a 100 KiB buffer gives 100, 100 and 56 KiB.
  const std::size_t n = std::min(size, p.current.size() - p.offset);
  std::memcpy(buffer, p.current.data() + p.offset, n);
  p.offset += n;
  return n;
}

}  // namespace appstream
