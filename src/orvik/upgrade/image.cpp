/*
 * Loads a firmware file into memory through a read-only descriptor that is closed on every return
 * path. The size limits are checked first, then the layout is settled: a command-frame image is
 * the whole file with its CRC computed here, while a protobuf image takes its length, version and
 * CRC from the trailer at the file's end.
 */
#include "orvik/upgrade/image.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/upgrade/context.hpp"
#include "utils/crc.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }

  Result<std::uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(std::strerror(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Exactly out.size() bytes from `offset`.
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // A read may return fewer bytes than asked, so each round resumes after those already done. An
    // interrupted call is retried, and zero bytes means the file ended early, which fails rather
    // than leaving a partly filled buffer.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      if (n == 0) return fail("failed to fill whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

std::uint32_t be32(const std::uint8_t* p) {
  // Widened before shifting, since a byte promoted to int could overflow at 24 bits. Bytes 00 01
  // 02 00 give 66048.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Result<DfuImage> read_image(const std::string& path, DfuProcedure procedure) {
  File file(path);
  if (!file.is_open()) {
    // Taken before logging, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "Error opening ota file: " + reason);
    return fail(reason);
  }
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  VEXA_LOG(log::Level::Info, log_target::kDeviceOta, "load_dfu_file, file_size: " + std::to_string(*size));

  const bool frames = procedure == DfuProcedure::CommandFrames;
  if (*size < (frames ? kCommandImageMin : kProtobufFileMin)) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "Error reading ota file, file_size: " + std::to_string(*size));
    return fail("File size too small");
  }
  // 16777215 bytes is the largest size accepted, the highest value 24 bits can hold.
  if (frames && *size >= kCommandImageLimit) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "Error reading ota file, file_size: " + std::to_string(*size));
    return fail("File size too large");
  }

  DfuImage image;
  std::uint64_t image_size = *size;
  if (!frames) {
    std::uint8_t trailer[kTrailerLen];
    // The 513-byte minimum keeps this subtraction from wrapping; a 1000-byte file has its trailer
    // read from offset 980.
    if (auto read = file.read_at(*size - kTrailerLen, trailer); !read) return std::unexpected(read.error());
    image_size = be32(trailer);
    image.ota_version = static_cast<std::uint16_t>((trailer[10] << 8) | trailer[11]);
    image.crc32 = be32(trailer + 16);
    // Checked before the resize, so a corrupt trailer cannot ask for up to 4 GiB of memory.
    if (image_size > *size) {
      return fail("image size in trailer (" + std::to_string(image_size) + ") exceeds file size (" +
                  std::to_string(*size) + ")");
    }
  }
  image.bytes.resize(static_cast<std::size_t>(image_size));
  if (auto read = file.read_at(0, image.bytes); !read) return std::unexpected(read.error());
  if (frames) image.crc32 = utils::crc32_words(image.bytes);
  return image;
}

}  // namespace

Result<DfuImage> load_dfu_file(const std::string& path, DfuProcedure procedure) {
  auto image = read_image(path, procedure);
  if (!image) VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "Error loading ota file: " + image.error().message);
  return image;
}

}  // namespace vexa::orvik
