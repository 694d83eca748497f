// The gzip form of a rotated copy, made with zlib.
#include "base.h"
#include "owned.h"
#include "redirection.h"

#include <zlib.h>

#include <cwchar>

namespace {

constexpr DWORD COMPRESS_BLOCK = 65536;
// The gzip header's "operating system" of a file written on NTFS.
constexpr int GZIP_OS_NTFS = 11;
// FILETIME ticks between 1601 and 1970.
constexpr uint64_t UNIX_EPOCH_TICKS = 116444736000000000ULL;

struct deflate_stream {
  z_stream stream = {};
  bool started = false;
  deflate_stream() = default;
  deflate_stream(const deflate_stream &) = delete;
  deflate_stream &operator=(const deflate_stream &) = delete;
  ~deflate_stream() {
    if (started) deflateEnd(&stream);
  }
};

// Writes all of it. Results: false with *error.
bool write_all(HANDLE file, const unsigned char *data, DWORD length, DWORD *error) {
  while (length) {
    DWORD written = 0;
    if (!WriteFile(file, data, length, &written, nullptr)) {
      *error = GetLastError();
      return false;
    }
    if (!written) {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    data += written;
    length -= written;
  }
  return true;
}

// Runs deflate over what the stream holds and writes its output. Results: false with *error.
bool deflate_into(deflate_stream *z, int flush, HANDLE file, unsigned char *out, DWORD *error) {
  for (;;) {
    z->stream.next_out = out;
    z->stream.avail_out = COMPRESS_BLOCK;
    int result = deflate(&z->stream, flush);
    if (result == Z_STREAM_ERROR) {
      *error = ERROR_INVALID_DATA;
      return false;
    }
    DWORD produced = COMPRESS_BLOCK - z->stream.avail_out;
    if (produced && !write_all(file, out, produced, error)) return false;
    if (flush == Z_FINISH ? result == Z_STREAM_END : z->stream.avail_out != 0) return true;
  }
}

}  // namespace

compress_result compress_rotated_copy(const wchar_t *plain, wchar_t *compressed, const volatile LONG *cancel,
                                      compress_failure *failure) {
  *failure = {};
  size_t length = wcslen(plain);
  if (length + 4 > PATH_CAPACITY) {
    *failure = {L"CreateFile()", ERROR_FILENAME_EXCED_RANGE, true};
    return compress_result::failed;
  }
  wmemcpy(compressed, plain, length);
  wmemcpy(compressed + length, L".gz", 4);
  // Readers of the copy (a log shipper, an editor) may go on reading it meanwhile.
  owned_file source(CreateFileW(plain, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) {
    DWORD error = GetLastError();
    // A copy that pruning or a user took away meanwhile is nothing to compress.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return compress_result::no_copy;
    *failure = {L"CreateFile()", error};
    return compress_result::failed;
  }
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(source.get(), &information)) {
    *failure = {L"GetFileInformationByHandle()", GetLastError()};
    return compress_result::failed;
  }
  // An earlier compression that did not end (a stop, a crash) is replaced.
  owned_file target(CreateFileW(compressed, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!target) {
    *failure = {L"CreateFile()", GetLastError(), true};
    return compress_result::failed;
  }
  // Whatever ends the compression before the end leaves no half-written copy behind.
  scope_guard remove_partial([&] {
    target.reset();
    DeleteFileW(compressed);
  });

  heap_ptr<unsigned char> buffers(static_cast<unsigned char *>(heap_alloc_zero(2 * COMPRESS_BLOCK)));
  if (!buffers) {
    *failure = {L"HeapAlloc()", ERROR_NOT_ENOUGH_MEMORY};
    return compress_result::failed;
  }
  unsigned char *in = buffers.get(), *out = buffers.get() + COMPRESS_BLOCK;
  deflate_stream z;
  // The fastest level: on log text it gives nearly what the default level gives (about 7 % of the
  // plain size against 5 %) for a third of the processor time, which a busy service needs more than
  // the disk needs the last percents. 15 bits of window, and 16 more for the gzip wrapper instead of
  // zlib's.
  if (deflateInit2(&z.stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    *failure = {L"deflateInit2()", ERROR_NOT_ENOUGH_MEMORY};
    return compress_result::failed;
  }
  z.started = true;
  // The header carries the copy's last write, as gzip itself does.
  uint64_t ticks = (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime;
  gz_header header = {};
  header.time = ticks > UNIX_EPOCH_TICKS ? static_cast<uLong>((ticks - UNIX_EPOCH_TICKS) / 10000000) : 0;
  header.os = GZIP_OS_NTFS;
  deflateSetHeader(&z.stream, &header);

  for (;;) {
    if (cancel && InterlockedCompareExchange(const_cast<volatile LONG *>(cancel), 0, 0))
      return compress_result::cancelled;
    DWORD read = 0;
    if (!ReadFile(source.get(), in, COMPRESS_BLOCK, &read, nullptr)) {
      *failure = {L"ReadFile()", GetLastError()};
      return compress_result::failed;
    }
    z.stream.next_in = in;
    z.stream.avail_in = read;
    DWORD error = 0;
    if (!deflate_into(&z, read ? Z_NO_FLUSH : Z_FINISH, target.get(), out, &error)) {
      *failure = {L"WriteFile()", error, true};
      return compress_result::failed;
    }
    if (!read) break;
  }
  // The plain copy goes only once its compressed form is whole on the disk.
  if (!FlushFileBuffers(target.get())) {
    *failure = {L"FlushFileBuffers()", GetLastError(), true};
    return compress_result::failed;
  }
  SetFileTime(target.get(), nullptr, nullptr, &information.ftLastWriteTime);
  if (!CloseHandle(target.release())) {
    *failure = {L"CloseHandle()", GetLastError(), true};
    DeleteFileW(compressed);
    remove_partial.dismiss();
    return compress_result::failed;
  }
  remove_partial.dismiss();
  source.reset();
  if (!DeleteFileW(plain)) {
    // Both stay; the next start makes the compressed copy again and tries once more.
    *failure = {L"DeleteFile()", GetLastError()};
    return compress_result::plain_kept;
  }
  return compress_result::compressed;
}
