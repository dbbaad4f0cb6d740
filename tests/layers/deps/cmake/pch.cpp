// Anchor for the precompiled header the module rules declare.
