// Process-wide calls on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <array>
#include <charconv>
#include <iterator>

#include "process.hpp"
#include "text.hpp"

namespace vantrel::os {

void initialize_process() {}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

namespace {

// Whether `address` lies inside the image of `module` as it is loaded.
bool lies_in_image(HMODULE module, const void* address) {
  MODULEINFO image{};
  if (!GetModuleInformation(GetCurrentProcess(), module, &image, sizeof image)) return false;
  const auto base = reinterpret_cast<std::uintptr_t>(image.lpBaseOfDll);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return at >= base && at - base < image.SizeOfImage;
}

}  // namespace

std::vector<std::string> stack_trace() {
  std::array<void*, 62> frames{};  // the call takes fewer than 63 frames on older systems
  const USHORT count = RtlCaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::vector<std::string> lines;
  for (USHORT i = 0; i < count; ++i) {
    // The walk goes on past the outermost frame into what only looks like
    // return addresses: a zero (seen under Wine right after ntdll's thread
    // start), then whatever lies on the stack. The first frame that is zero
    // or lies in no module's image ends it. A null address would name the
    // .exe itself to GetModuleHandleExW, and one before a module's start
    // would give a negative offset.
    if (frames[i] == nullptr) break;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(frames[i]), &module) ||
        !lies_in_image(module, frames[i])) {
      break;
    }
    std::string name = "?";
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      std::u16string_view wide(reinterpret_cast<const char16_t*>(path), length);
      if (auto slash = wide.find_last_of(u"\\/"); slash != std::u16string_view::npos) wide.remove_prefix(slash + 1);
      name = utf16_to_utf8(wide).value_or("?");
    }
    const auto offset = reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(module);
    // std::to_chars, not snprintf: the C library's printf engine is large.
    char digits[2 * sizeof offset];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), offset, 16).ptr;
    lines.push_back(name + "+0x" + std::string(std::begin(digits), end));
  }
  return lines;
}

char native_path_separator() { return '\\'; }

}  // namespace vantrel::os
