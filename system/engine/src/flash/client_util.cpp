/*
 * Helpers for the flashing client: printf-style formatting into a std::string, an error path that
 * prints and unwinds with FatalErrorExit, wall-clock seconds, a strdup that ends the script when
 * memory runs out, and an in-place trim.
 */
#include "flash/client_util.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fatal_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    fprintf(stderr, "error: %s\n", text.c_str());
    // Unwinding (rather than exiting) releases what the script holds and lets
    // the thread's own guard end the script as failed.
    throw FatalErrorExit{};
}

double now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1000000.0;
}

char* strdup_or_fatal(const char* text) {
    char* copy = strdup(text);
    if (!copy) fatal_error("out of memory");
    return copy;
}

char* trim_in_place(char* text) {
    while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    return text;
}

std::string format_text_v(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    // The measuring vsnprintf consumes args, hence the copy for the writing pass; "ab%d" with 7
    // measures 3, and size()+1 counts the NUL that std::string keeps past its end.
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    return text;
}
