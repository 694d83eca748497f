// The files of one output stream: its rotated copies, plain or compressed, and the current file.
#include "logs.h"
#include "owned.h"
#include "redirection.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr DWORD READ_BLOCK = 1 << 18;

struct inflate_stream {
  z_stream stream = {};
  bool started = false;
  inflate_stream() = default;
  inflate_stream(const inflate_stream &) = delete;
  inflate_stream &operator=(const inflate_stream &) = delete;
  ~inflate_stream() {
    if (started) inflateEnd(&stream);
  }
};

source_read failed(DWORD error, const wchar_t *step, DWORD *error_out, const wchar_t **step_out) {
  *error_out = error;
  *step_out = step;
  return source_read::failed;
}

// Appends what inflating `input` gives; a file may hold several gzip members one after the other.
// Results: 1 more input needed, 0 the data ended, -1 the data is no gzip.
int inflate_into(inflate_stream *z, const unsigned char *input, DWORD length, std::string *bytes) {
  z->stream.next_in = const_cast<Bytef *>(input);
  z->stream.avail_in = length;
  unsigned char out[65536];
  while (z->stream.avail_in) {
    z->stream.next_out = out;
    z->stream.avail_out = sizeof out;
    int result = inflate(&z->stream, Z_NO_FLUSH);
    bytes->append(reinterpret_cast<const char *>(out), sizeof out - z->stream.avail_out);
    if (result == Z_STREAM_END) {
      if (inflateReset(&z->stream) != Z_OK) return -1;
      continue;
    }
    if (result == Z_BUF_ERROR && z->stream.avail_out) return 1;
    if (result != Z_OK) return -1;
  }
  return 1;
}

}  // namespace

HANDLE open_log_file(const wchar_t *path) {
  // The service renames the file at a rotation and deletes old copies: a reader must not stand in
  // its way.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

file_identity identity_of(HANDLE file) {
  file_identity identity;
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(file, &information)) return identity;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index_high = information.nFileIndexHigh;
  identity.index_low = information.nFileIndexLow;
  identity.known = true;
  return identity;
}

bool same_file(const file_identity &a, const file_identity &b) {
  return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

sources_result list_log_sources(const wchar_t *path, std::vector<log_source> *sources) {
  sources->clear();
  rotated_copies found;
  switch (list_rotated_copies(path, &found)) {
    case list_result::listed: break;
    case list_result::no_folder: return sources_result::no_folder;
    case list_result::no_memory: return sources_result::no_memory;
  }
  wchar_t copy[PATH_CAPACITY];
  for (size_t i = 0; i < found.count; ++i) {
    const rotated_copy_entry &entry = found.entries[i];
    log_source source;
    // The listing holds only copies whose stamp is a calendar time.
    source.ended = rotated_copy_time(entry.stamp) / 10000;
    // While a compression is under way both forms are there, and only the plain one is whole.
    source.compressed = !entry.plain;
    if (!rotated_copy_path(&found, i, source.compressed, copy, std::size(copy))) continue;
    source.path = copy;
    sources->push_back(std::move(source));
  }
  log_source current;
  current.path = path;
  current.current = true;
  sources->push_back(std::move(current));
  return sources_result::listed;
}

source_read read_log_source(const log_source &source, std::string *bytes, DWORD *error, const wchar_t **step) {
  bytes->clear();
  owned_file file(open_log_file(source.path.c_str()));
  if (!file) return failed(GetLastError(), L"CreateFile()", error, step);
  inflate_stream z;
  if (source.compressed) {
    // 16 + the window: a gzip header and trailer around the deflate data.
    if (inflateInit2(&z.stream, 16 + MAX_WBITS) != Z_OK)
      return failed(ERROR_NOT_ENOUGH_MEMORY, L"inflateInit2()", error, step);
    z.started = true;
  }
  std::string block(READ_BLOCK, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), block.data(), READ_BLOCK, &got, nullptr))
      return failed(GetLastError(), L"ReadFile()", error, step);
    if (!got) break;
    if (!source.compressed) {
      bytes->append(block.data(), got);
      continue;
    }
    if (inflate_into(&z, reinterpret_cast<const unsigned char *>(block.data()), got, bytes) < 0)
      return failed(ERROR_INVALID_DATA, L"inflate()", error, step);
  }
  // A compressed copy that stops inside a member is not whole.
  if (source.compressed && z.stream.total_in) return failed(ERROR_INVALID_DATA, L"inflate()", error, step);
  return source_read::read;
}
