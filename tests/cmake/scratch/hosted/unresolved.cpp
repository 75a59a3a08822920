// The fault under test: a symbol that neither a needed library nor the host defines.
int ScratchNowhere();
int HostedNowhere() { return ScratchNowhere(); }
