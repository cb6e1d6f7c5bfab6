#include "internal/router/reference_page.h"

// API_REFERENCE_PAGE_FILE names the page built into the build folder; the assembler copies its
// bytes into the object file, which a C++ array of 2.5 MB would take the compiler long to do.
// The build recompiles this file when the page changes (ccache never caches a file that holds
// .incbin, so no stale page comes from its cache).
#ifdef API_REFERENCE_PAGE_FILE
asm(".pushsection .rodata.api_reference_page, \"a\", @progbits\n"
    "api_reference_page_begin:\n"
    ".incbin \"" API_REFERENCE_PAGE_FILE "\"\n"
    "api_reference_page_end:\n"
    ".popsection\n");
extern "C" const char api_reference_page_begin[];
extern "C" const char api_reference_page_end[];
#endif

namespace api::router {

std::string_view ReferencePage() {
#ifdef API_REFERENCE_PAGE_FILE
  return std::string_view(api_reference_page_begin,
                          static_cast<size_t>(api_reference_page_end - api_reference_page_begin));
#else
  return {};
#endif
}

}  // namespace api::router
