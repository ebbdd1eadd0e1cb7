// Marks what a mutex protects, in the form clang's thread-safety analysis
// reads (GUARDED_BY in its documentation). With libstdc++'s std::mutex, which
// carries no capability attribute, the analysis cannot check the marks; they
// are for the reader, and they stay correct if a checked mutex replaces it.
#pragma once

#if defined(__clang__)
#define VS_GUARDED_BY(mu) __attribute__((guarded_by(mu)))
#else
#define VS_GUARDED_BY(mu)
#endif
