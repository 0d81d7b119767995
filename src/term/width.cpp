#include "term/width.h"

#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace lumbrel::term {
namespace {

// Wider than any terminal: COLUMNS beyond it is not taken for a line that
// is laid out to fill the width.
constexpr int64_t kMaxLineColumns = 100000;

}  // namespace

std::optional<int64_t> columnsSetting(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // from_chars reads a "-" sign but no "+".
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  int64_t width = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, width);
  if (ec != std::errc() || stop != end || width == 0) return std::nullopt;
  return width;
}

int terminalColumns(int windowColumns, const char* columns) {
  if (windowColumns > 0) return windowColumns;
  auto width = columnsSetting(columns);
  if (width && *width > 0 && *width <= kMaxLineColumns) {
    return static_cast<int>(*width);
  }
  return 80;
}

int windowColumns() {
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace lumbrel::term
