/*
 * Decodes one fixed-size, little-endian log record into the text line declared in log_line.h.
 * Header fields are read at fixed offsets. The payload is split by takeString into a priority byte
 * and two NUL-terminated strings, the tag and the message. The time goes through localtime_r, so
 * the line depends on the process's TZ.
 */
#include "log_line.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "names.h"
#include "wire.h"

namespace morvik::ctl {
namespace {

// Little-endian: the bytes 01 02 00 00 give 0x0201, that is 513.
uint32_t u32At(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// The text from `at` up to the next NUL or `end`; `at` moves past the NUL.
std::string takeString(const uint8_t*& at, const uint8_t* end) {
  // When `at` already equals `end`, the search length is 0 and the result is an empty string. For
  // example, "ab\0cd" gives "ab" and leaves `at` on 'c'.
  const auto* nul = static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<size_t>(end - at)));
  const uint8_t* stop = nul ? nul : end;
  std::string text(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
  at = nul ? nul + 1 : end;
  return text;
}

}  // namespace

std::optional<std::string> formatLogRecord(const uint8_t* record, size_t size) {
  if (record == nullptr || size != wire::kLogRecordSize) return std::nullopt;
  const time_t seconds = u32At(record + 4);
  const uint32_t nanoseconds = u32At(record + 8);
  const auto pid = static_cast<int32_t>(u32At(record + 16));
  const auto tid = static_cast<int32_t>(u32At(record + 20));
  // Two-byte little-endian length. The bounds check below keeps `end` inside the record, so
  // takeString never reads past the payload.
  const size_t length = record[24] | size_t{record[25]} << 8;
  if (length == 0 || length > wire::kLogRecordMaxPayload) return std::nullopt;

  const uint8_t* at = record + wire::kLogRecordHeaderSize;
  const uint8_t* end = at + length;
  const int priority = *at++;
  const std::string tag = takeString(at, end);
  std::string message = takeString(at, end);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }

  struct tm local = {};
  localtime_r(&seconds, &local);
  char when[64];
  const size_t n = strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
  // The fraction is written right after the n characters strftime produced; the modulo keeps it to
  // nine digits.
  snprintf(when + n, sizeof(when) - n, ".%09u", nanoseconds % 1'000'000'000u);
  return std::string(when) + " " + priorityName(priority) + " pid " + std::to_string(pid) +
         " tid " + std::to_string(tid) + " " + tag + ": " + message;
}

}  // namespace morvik::ctl
