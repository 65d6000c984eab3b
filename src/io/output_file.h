// The files the program writes besides its standard output (the HTML page,
// the HDF5 file): never the run file itself, and never half a file under the
// name. A new file is written beside its name as ".NAME.PID.XXXXXX" and
// renamed over the name only once it is whole and on disk, so that a full
// disk, a failure or a kill leaves an older file as it was; what a kill that
// cannot be caught leaves, the next write beside the same name removes.
#pragma once

#include <sys/stat.h>

#include <cstdio>

struct OutputFile {
  const char *path = nullptr;  // the name as the user gave it
  char target[4096] = {};      // the name renamed over: the file a symlink points to
  char temporary[4096] = {};   // the file being written; empty when written in place
  mode_t mode = 0;             // its permissions once whole: the older file's, or what the umask allows
  std::FILE *stream = nullptr;
  bool byName = false;         // written by name (openOutputName): no stream
  int straySlot = -1;          // where a signal finds the temporary file to remove, -1: nowhere
};

/// True if `path` names the file that `input` describes (the same device
/// and inode, through any symlink, hard link or spelling of the name).
bool isSameFile(const char *path, const struct stat &input);

/// True if standard output is the regular file that `input` describes (a
/// listing appended to its own run file would never end).
bool isStandardOutput(const struct stat &input);

/// True if the descriptor `fd` (standard output or error) is open on the
/// regular file that `path` names.
bool isOpenOn(int fd, const char *path);

/// True if `a` and `b` name one output: the same file now (device and
/// inode), or, where neither is there yet, the same name where it would be
/// made (through symlinks, "./" and "..").
bool isSameOutput(const char *a, const char *b);

/// Starts writing `path`: a temporary file beside it, or the thing itself
/// where it is not a regular file (/dev/stdout, a FIFO). Returns 0, or the
/// errno of what failed.
int openOutputFile(const char *path, OutputFile &file);

/// Starts a file that a library writes by its name (the HDF5 file): the
/// temporary file is made and closed, and its name is file.temporary. Only
/// a regular file, or a new one, can be written so.
int openOutputName(const char *path, OutputFile &file);

/// Flushes the file to disk and puts it under its name. Returns 0, or the
/// errno of what failed; then the temporary file is gone and the old file
/// is as it was. Without `durable` the file is renamed whole but not waited
/// on to reach the disk (a live page, which the next one replaces: a DAQ
/// machine busy writing its run can hold an fsync for minutes).
int commitOutputFile(OutputFile &file, bool durable = true);

/// Gives up the file: the temporary file is removed, the old file kept.
void abandonOutputFile(OutputFile &file);
