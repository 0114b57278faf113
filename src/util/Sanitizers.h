// Which sanitizer a build runs under: GCC says so by a macro, clang by a
// feature. QM_ADDRESS_SANITIZER and QM_THREAD_SANITIZER are defined (1) in
// such a build, for the few places that work or measure differently there.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_THREAD_SANITIZER 1
#endif
#endif
