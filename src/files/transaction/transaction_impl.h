#pragma once
// Private to the transaction module: helpers shared by its .cpp files.

#include "files/transaction/transaction.h"

namespace tvl::transaction::detail {

// The source fingerprint of a compress or extract operation when the archive
// layer's hook is not installed: the name rules, a ".zip"/".7z" target for
// compress, a directory source for compress and a file for extract, and the
// plain fingerprint; no format detection.
Result<Fingerprint> builtin_archive_source_fingerprint(const FileOp& op, const fs::path& source,
                                                       const fs::path& target);

}  // namespace tvl::transaction::detail
