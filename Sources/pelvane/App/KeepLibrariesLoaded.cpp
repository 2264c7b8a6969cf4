// Sanitizer builds only. The GL driver that Qt loads for video is unloaded when the display closes, before
// the leak check at exit; what it allocated is then reported against an unknown module and no suppression
// can name it. The program's own dlclose, exported so that libraries find it first, keeps every library
// mapped, so such reports name their library.
extern "C" int dlclose(void*) { return 0; }
