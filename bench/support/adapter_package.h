#pragma once
// A small valid adapter manifest for the benchmarks that fill a data folder
// with adapter packages: one file marker, one install root, one mod type,
// one archive rule and one source. The caller pads it to the size it
// measures.

#include <string>

#include <fmt/format.h>

namespace tvl::bench {

inline std::string adapter_manifest(const std::string& slug) {
  return fmt::format(R"({{"schemaVersion":1,"slug":"{0}","name":"{0} adapter","version":"1.0.0",)"
                     R"("platforms":["linux"],"markers":[{{"path":"{0}.exe","kind":"file","required":true,"platforms":["linux"]}}],)"
                     R"("steamAppId":null,"installRoots":[{{"id":"game","kind":"game","relativePath":".","platforms":["linux"],)"
                     R"("discoveryHints":[],"notes":""}}],"modTypes":[{{"id":"pak","name":"Pak","root":"game","extensions":["pak"],)"
                     R"("notes":""}}],"archiveRules":[{{"modType":"pak","layout":"manual","requiredFiles":[],"notes":""}}],)"
                     R"("loadOrder":{{"kind":"none","paths":[],"notes":""}},"savePaths":[],"logPaths":[],)"
                     R"("uninstallNotes":["Remove the pak files."],"sources":[{{"title":"Guide",)"
                     R"("url":"https://docs.example.com/guide","checkedAt":"2024-05-01"}}]}})",
                     slug);
}

}  // namespace tvl::bench
