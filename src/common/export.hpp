// The one macro that marks a library's C entry points: unmangled and visible,
// while everything else stays hidden.
#ifndef QUINTAP_EXPORT_HPP
#define QUINTAP_EXPORT_HPP

#if defined(_WIN32)
#define QUINTAP_EXPORT extern "C" __declspec(dllexport)
#else
#define QUINTAP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif  // QUINTAP_EXPORT_HPP
