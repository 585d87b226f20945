// A module for the loader tests: built several times under different file
// names, each copy telling which one it is.
#ifndef ZOLVI_TESTMOD_ID
#error "ZOLVI_TESTMOD_ID must name the copy"
#endif

namespace {
int g_calls = 0;
}

extern "C" __attribute__((visibility("default"))) const char* zolvi_testmod_id() {
    return ZOLVI_TESTMOD_ID;
}

extern "C" __attribute__((visibility("default"))) int zolvi_testmod_value() {
    ++g_calls;
    return 42;
}
