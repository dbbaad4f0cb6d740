// Compiles to nothing: the source of a module whose archive is linked from
// another build (tvl_link_prebuilt_modules).
