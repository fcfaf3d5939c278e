// Whether this test program is built with AddressSanitizer: GCC says
// __SANITIZE_ADDRESS__, clang only answers __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif
