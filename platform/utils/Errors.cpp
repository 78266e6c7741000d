/*
 * Gives status codes a readable name for messages, falling back on the system's error text.
 */
#include <utils/Errors.h>

#include <cstring>

namespace android {

// The result is not the caller's to free. Text from strerror may be overwritten by a later
// strerror call, so copy it if it must last. The constants named here need distinct values, as
// duplicate case labels do not compile.
const char* statusToString(status_t err) {
    switch (err) {
        case OK: return "OK";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case NO_MEMORY: return "NO_MEMORY";
        case INVALID_OPERATION: return "INVALID_OPERATION";
        case BAD_VALUE: return "BAD_VALUE";
        case BAD_TYPE: return "BAD_TYPE";
        case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        case NO_INIT: return "NO_INIT";
        case ALREADY_EXISTS: return "ALREADY_EXISTS";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case WOULD_BLOCK: return "WOULD_BLOCK";
        case TIMED_OUT: return "TIMED_OUT";
        case ERROR_IO: return "ERROR_IO";
        case ERROR_MALFORMED: return "ERROR_MALFORMED";
        case ERROR_UNSUPPORTED: return "ERROR_UNSUPPORTED";
        case ERROR_END_OF_STREAM: return "ERROR_END_OF_STREAM";
        case INFO_FORMAT_CHANGED: return "INFO_FORMAT_CHANGED";
        case INFO_DISCONTINUITY: return "INFO_DISCONTINUITY";
        case INFO_OUTPUT_BUFFERS_CHANGED: return "INFO_OUTPUT_BUFFERS_CHANGED";
        // Treats -4095 to -1 as negated errno values, so an unnamed -5 would give strerror(5). The
        // lower bound is tested before err is negated, which keeps INT32_MIN from overflowing.
        default: return err < 0 && err > -4096 ? strerror(-err) : "unknown status";
    }
}

}  // namespace android
