// What quilctl writes, shared by its one-shot commands and its run loop: whole lines under one
// lock, a reply in words or raw, and why the guard was not reached.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "backend/contract/keepawake/reply.h"
#include "tools/quilctl/args.h"

namespace quil::quilctl {

// One line to a stream, whole even when several threads print.
void Print(const std::string& line, FILE* to = stdout);
// Raw text to a stream, under the same lock; flushed unless told otherwise.
void Write(const std::string& text, FILE* to, bool flush = true);
// What was written to the stream and not flushed goes out.
void Flush(FILE* to);
void Complain(const std::string& message, FILE* to = stderr);
std::string Dump(const keepawake::JSONDictionary& j);
// A reply as the command prints it: raw with --json, else in words.
void Show(const keepawake::JSONDictionary& raw, bool json, const std::string& method, FILE* to,
          int64_t now);

// Why the guard was not reached, told from what this process can see; empty when the reply
// says it already.
std::string WhyUnreachable(const Options& o, const keepawake::ReplyView& reply);

}  // namespace quil::quilctl
