/* A plug-in interface whose second function is defined where the header is not seen. */
#ifndef HIDDEN_PLUGIN_H
#define HIDDEN_PLUGIN_H
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
int HiddenPlugin_Open(void);
int HiddenPlugin_Close(void);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
