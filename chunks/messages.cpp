// Where the one-line messages of both libraries go: standard output, or,
// on a thread that asked for it (the C++ and Fortran interfaces, through
// the companion), a buffer of that thread's, so that the lines reach the
// caller inside the failure it is given.  Here because both libraries link
// this one and nothing else of theirs is shared at run time.
#include <cstdio>
#include <cstring>

#include "chunks.h"

namespace zelk_chunks {

namespace {

struct KeptMessages {
    bool on = false;
    size_t length = 0;
    char text[4096] = "";
};
thread_local KeptMessages kept;

}  // namespace

bool messages_kept() { return kept.on; }

bool keep_messages(bool on) {
    bool was = kept.on;
    kept.on = on;
    return was;
}

// A line too long for what is left is cut: the first lines of a failure
// are the ones that say what went wrong.
void keep_message(const char *line) {
    size_t room = sizeof kept.text - 1 - kept.length;
    size_t n = strnlen(line, room);
    memcpy(kept.text + kept.length, line, n);
    kept.length += n;
    kept.text[kept.length] = '\0';
}

size_t take_messages(char *text, size_t size) {
    size_t length = kept.length;
    if (text && size > 0) snprintf(text, size, "%s", kept.text);
    kept.length = 0;
    kept.text[0] = '\0';
    return length;
}

}  // namespace zelk_chunks
