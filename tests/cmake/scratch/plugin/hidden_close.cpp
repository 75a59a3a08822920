// The fault under test: a listed function defined where its header is not seen, so it stays hidden.
extern "C" int HiddenPlugin_Close(void) { return 0; }
