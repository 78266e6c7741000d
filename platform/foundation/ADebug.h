// Fatal checks of broken internal invariants. Each logs "<file>:<line> CHECK(<cond>) failed." (the
// comparisons also print both values) and aborts. File paths are relative to the source root.
#pragma once

#include <sstream>
#include <string>

#include <log/log.h>

#define RAVLO_STRINGIFY_(x) #x
// The # operator quotes its argument unexpanded, so this extra level expands it first. Given
// __LINE__, it yields the line number as text, where the inner macro alone would yield the word
// __LINE__.
#define RAVLO_STRINGIFY(x) RAVLO_STRINGIFY_(x)
#define RAVLO_LOC __FILE__ ":" RAVLO_STRINGIFY(__LINE__)

// The message is passed as an argument to "%s" because the condition's text may itself hold a
// percent sign, as in a % b == 0.
#define CHECK(condition) \
    LOG_ALWAYS_FATAL_IF(!(condition), "%s", RAVLO_LOC " CHECK(" #condition ") failed.")

namespace android {
namespace debug_internal {

// Called only after a comparison has failed, so passing checks build no strings. Both operand
// types need a stream output operator.
template <typename A, typename B>
std::string compareFailure(const char* loc, const char* name, const char* as, const char* bs, const A& a,
                           const B& b) {
    std::ostringstream os;
    os << loc << " " << name << "( " << as << "," << bs << ") failed: " << a << " vs. " << b;
    return os.str();
}

}  // namespace debug_internal
}  // namespace android

// Binding the operands to references evaluates each once, although they are used in both the
// comparison and the message. The do/while wrapper makes the macro a single statement, so it works
// in an unbraced if/else. LOG_TAG is resolved where the macro is used.
#define RAVLO_CHECK_OP(name, op, x, y)                                                                      \
    do {                                                                                                    \
        const auto& ravlo_a_ = (x);                                                                         \
        const auto& ravlo_b_ = (y);                                                                         \
        if (__builtin_expect(!(ravlo_a_ op ravlo_b_), 0)) {                                                 \
            const std::string ravlo_msg_ = ::android::debug_internal::compareFailure(RAVLO_LOC, name, #x, #y, \
                                                                                    ravlo_a_, ravlo_b_);   \
            __android_log_assert(nullptr, LOG_TAG, "%s", ravlo_msg_.c_str());                              \
        }                                                                                                   \
    } while (false)

// With n = 3, CHECK_EQ(n, 4) logs its location and then "CHECK_EQ( n,4) failed: 3 vs. 4".
#define CHECK_EQ(x, y) RAVLO_CHECK_OP("CHECK_EQ", ==, x, y)
#define CHECK_NE(x, y) RAVLO_CHECK_OP("CHECK_NE", !=, x, y)
#define CHECK_LT(x, y) RAVLO_CHECK_OP("CHECK_LT", <, x, y)
#define CHECK_LE(x, y) RAVLO_CHECK_OP("CHECK_LE", <=, x, y)
#define CHECK_GT(x, y) RAVLO_CHECK_OP("CHECK_GT", >, x, y)
#define CHECK_GE(x, y) RAVLO_CHECK_OP("CHECK_GE", >=, x, y)

#define TRESPASS() LOG_ALWAYS_FATAL("%s", RAVLO_LOC " Should not be here.")

#define LITERAL_TO_STRING(x) RAVLO_STRINGIFY(x)
