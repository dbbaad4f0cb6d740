// A source, so that the module is a library of its own as real modules are.
int tvl_high() { return 0; }
