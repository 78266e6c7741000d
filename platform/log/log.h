// The platform log: one line per call on standard error, like logcat.
//
// Every file defines LOG_TAG (the class name) before including this header. Lines below the minimum
// priority are not printed; RAVLO_LOG_LEVEL (V, D, I, W, E or 2..7) sets it, default I. A capture hook
// (log_capture.h) sees every line at or above its own threshold, printed or not.
#pragma once

#include <cstdarg>

#ifndef LOG_TAG
#define LOG_TAG nullptr
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);
[[noreturn]] void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
// True when a line of this priority would be printed or captured.
bool __android_log_is_loggable_prio(int prio);

#define ALOG(prio, tag, ...) \
    ((void)(__android_log_is_loggable_prio(prio) ? __android_log_print(prio, tag, __VA_ARGS__) : 0))

#define ALOGV(...) ALOG(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) ALOG(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) ALOG(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW(...) ALOG(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) ALOG(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

#define ALOGV_IF(cond, ...) ((void)((cond) ? (ALOGV(__VA_ARGS__), 0) : 0))
#define ALOGD_IF(cond, ...) ((void)((cond) ? (ALOGD(__VA_ARGS__), 0) : 0))
#define ALOGI_IF(cond, ...) ((void)((cond) ? (ALOGI(__VA_ARGS__), 0) : 0))
#define ALOGW_IF(cond, ...) ((void)((cond) ? (ALOGW(__VA_ARGS__), 0) : 0))
#define ALOGE_IF(cond, ...) ((void)((cond) ? (ALOGE(__VA_ARGS__), 0) : 0))

#define LOG_ALWAYS_FATAL(...) __android_log_assert(nullptr, LOG_TAG, __VA_ARGS__)
#define LOG_ALWAYS_FATAL_IF(cond, ...) \
    ((__builtin_expect(!!(cond), 0)) ? __android_log_assert(#cond, LOG_TAG, __VA_ARGS__) : (void)0)
#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond, __VA_ARGS__)
#define ALOG_ASSERT(cond, ...) LOG_FATAL_IF(!(cond), __VA_ARGS__)
