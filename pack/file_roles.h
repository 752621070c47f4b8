// SPDX-License-Identifier: MIT
// The files a command reads and the files it writes, and the one check that
// every command makes before it writes anything: no output is the same
// file as an input or as another output. Writing one would destroy what
// is being read (`sign in.pkg -o in.pkg`, `create -o key.pem --sign
// key.pem`), or one output would overwrite the other.
//
// Files are compared by what they are, not by how they are named: the same
// device and inode, through hard and symbolic links. An output that does
// not exist yet is the name its links lead to, in the folder that holds it,
// so two outputs naming one new file are caught as well. Only regular files
// (and outputs not made yet) are compared: a terminal, /dev/null or a pipe
// may stand for several of them at once; but two outputs that are both
// standard output ("-") are one stream, whatever it is.
#pragma once

#include <string>
#include <vector>

#include "pack/result.h"

namespace sorvane::pack {

struct FileRole {
    // The path as given; "-" is standard input among the reads and standard
    // output among the writes.
    std::string path;
    // How messages name it: "the manifest m.toml", "output out.pkg",
    // "--statement-out s" ("standard input" / "standard output" for "-").
    std::string named;
};

// Refuses, before anything is written, an output that is the same file as
// one of `reads` or as an earlier one of `writes`: "OUTPUT is INPUT (the
// same file); nothing written", each as its `named` says.
Status refuse_outputs_that_are_inputs(const std::vector<FileRole>& reads,
                                      const std::vector<FileRole>& writes);

// The whole content of the file at PATH (a key, a passphrase file, a
// signature). Fails with the reason alone (strerror's words), for the
// caller to say which file it could not read.
Result<std::string> read_whole(const std::string& path);

}  // namespace sorvane::pack
