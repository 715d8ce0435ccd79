/*
 * Compiles a byte pattern with PCRE2 and reports whether a subject contains a match. compile hands
 * back a finished object or null, and search then runs the compiled code with the match data and
 * limits kept in Impl. A search that fails or exceeds a limit is reported apart from a plain miss.
 */
#include "core/platform/text/RegexPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <new>
#include <utility>

namespace ry::plat {

namespace {

// These bound the backtracking work of one search; passing a limit makes pcre2_match return an
// error, which search reports as Failed. The heap limit is counted in KiB, so 8 * 1024 is 8 MiB.
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 50000;
constexpr std::uint32_t kHeapLimitKiB = 8 * 1024;

}  // namespace

struct RegexPattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_data* matchData = nullptr;
    pcre2_match_context* matchContext = nullptr;

    // The PCRE2 free functions accept null, so an Impl that compile abandons half built is
    // released here too.
    ~Impl()
    {
        pcre2_match_context_free(matchContext);
        pcre2_match_data_free(matchData);
        pcre2_code_free(code);
    }
};

RegexPattern::RegexPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RegexPattern::~RegexPattern() = default;

std::unique_ptr<RegexPattern> RegexPattern::compile(std::string_view pattern)
{
    if (pattern.size() > kMaxPatternBytes)
        return nullptr;
    pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
    if (compileContext == nullptr)
        return nullptr;
    pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANYCRLF);
    const std::uint32_t options =
        PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &errorCode, &errorOffset, compileContext);
    pcre2_compile_context_free(compileContext);
    if (code == nullptr)
        return nullptr;

    auto impl = std::unique_ptr<Impl>(new (std::nothrow) Impl);
    // Nothing owns code yet, so it is freed by hand; once stored in impl, later early returns
    // release it.
    if (!impl) {
        pcre2_code_free(code);
        return nullptr;
    }
    impl->code = code;
    impl->matchData = pcre2_match_data_create_from_pattern(code, nullptr);
    impl->matchContext = pcre2_match_context_create(nullptr);
    if (impl->matchData == nullptr || impl->matchContext == nullptr)
        return nullptr;
    pcre2_set_match_limit(impl->matchContext, kMatchLimit);
    pcre2_set_depth_limit(impl->matchContext, kDepthLimit);
    pcre2_set_heap_limit(impl->matchContext, kHeapLimitKiB);
    return std::unique_ptr<RegexPattern>(new (std::nothrow) RegexPattern(std::move(impl)));
}

PatternSearch RegexPattern::search(std::string_view subject)
{
    // An empty view may carry a null pointer, which the engine refuses.
    static const char kEmpty = '\0';
    const char* data = subject.data() != nullptr ? subject.data() : &kEmpty;
    // Each search writes to the shared matchData, so one object must not be searched from two
    // threads at once.
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0, 0,
                               impl_->matchData, impl_->matchContext);
    // Zero is a match as well; it only means that the offset vector was too small for every group.
    if (rc >= 0)
        return PatternSearch::Found;
    if (rc == PCRE2_ERROR_NOMATCH)
        return PatternSearch::NotFound;
    return PatternSearch::Failed;
}

}  // namespace ry::plat
