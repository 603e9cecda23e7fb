#pragma once
// Lays out installed runtime components below a runtime root the way the installer leaves them:
// <component>/current.json naming a version folder with its ".installed" marker and files.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace doc_runtime::testing {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The local component "version" with its interpreter at bin/python.
inline std::filesystem::path lay_out_local(const std::filesystem::path& root, const std::string& version = "1.2.0") {
  const auto dir = root / "local" / version;
  write_text(dir / "bin" / "python", "#!/bin/sh\n");
  write_text(dir / ".installed",
             "{\"version\":\"" + version +
                 "\",\"files\":[],\"entry\":\"bin/python\",\"protocolVersion\":1,\"sizeBytes\":4096}");
  write_text(root / "local" / "current.json", "{\"version\":\"" + version + "\"}");
  return dir;
}

inline std::filesystem::path lay_out_vm(const std::filesystem::path& root, const std::string& version = "7") {
  const auto dir = root / "vm" / version;
  for (const char* f : {"rootfs.img", "kernel", "initrd"}) write_text(dir / f, "x");
  write_text(dir / ".installed", "{\"version\":\"" + version +
                                     "\",\"files\":[{\"name\":\"kernel\",\"sha256\":\"ab\"}],\"kernelCmdline\":"
                                     "\"console=hvc0\",\"protocolVersion\":1,\"sizeBytes\":900}");
  write_text(root / "vm" / "current.json", "{\"version\":\"" + version + "\"}");
  return dir;
}

}  // namespace doc_runtime::testing
