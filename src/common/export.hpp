// The one macro that marks a library's C entry points: unmangled and visible,
// while everything else stays hidden.  QUINTAP_API is the attribute alone, for
// the declarations of the public headers (include/quintap/*.h), which each
// library includes so that the compiler holds its definitions to them.
#ifndef QUINTAP_EXPORT_HPP
#define QUINTAP_EXPORT_HPP

#if defined(_WIN32)
#define QUINTAP_API __declspec(dllexport)
#else
#define QUINTAP_API __attribute__((visibility("default")))
#endif
#define QUINTAP_EXPORT extern "C" QUINTAP_API

#endif  // QUINTAP_EXPORT_HPP
