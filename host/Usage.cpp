/*
 * Holds the text dmhost prints about itself: a version line, the command overview and one help
 * text per command. The functions only build strings and leave the printing to their caller. Apart
 * from the version numbers the texts are fixed literals, so nothing ties them to the option
 * parsing, limits and defaults they describe; whoever changes an option has to change its text
 * here by hand.
 */
#include "host/Usage.h"

#include "platform/stream/StreamFormat.h"

#ifndef DM_VERSION
// Stands in when the build does not define DM_VERSION. A value given by the build must be a quoted
// string literal, because VersionText appends it to a std::string.
#define DM_VERSION "unknown"
#endif

namespace dmhost {

std::string VersionText() {
  // With format numbers 1 and 2 and no DM_VERSION this gives "dmhost unknown (stream format 1.2)".
  // The numbers come from the stream format header, so the line follows a format change without an
  // edit here. The leading std::string is needed because two bare literals cannot be joined with
  // +.
  return std::string("dmhost ") + DM_VERSION + " (stream format " + std::to_string(vsstream::kVersionMajor) + "." +
         std::to_string(vsstream::kVersionMinor) + ")";
}

// The ten commands listed are the ten names CommandHelp has a text for, so a command added to one
// belongs in the other as well. The compiler joins the literals into one string, which is why each
// carries its own line break; without it a line would run into the next.
std::string MainHelp() {
  return "usage: dmhost COMMAND [options]\n"
         "\n"
         "The data mover host of the virtual-server data readers: copies VMs out of\n"
         "snapshot folders into streams, and lists, verifies and restores streams.\n"
         "\n"
         "Commands:\n"
         "  copy      copy VMs of a snapshot folder into a stream (no settings needed)\n"
         "  files     copy chosen files of a VM's guest volume into a stream\n"
         "  run       run a job file with any of the three readers\n"
         "  list      list the items of a stream\n"
         "  verify    check a stream: checksums, items, end record, extents\n"
         "  restore   rebuild the VMs of a stream under a folder\n"
         "  password  print the stored form of a password read from standard input\n"
         "  demo      build a sample snapshot, copy, verify, restore and compare it\n"
         "  vms       list the VMs of a snapshot folder: disks and guest volumes\n"
         "  volumes   list a VM's guest volumes: name, GUID, kind, size, disk, partition\n"
         "\n"
         "dmhost --version prints the version and the stream format it writes and reads.\n"
         "\n"
         "Run 'dmhost COMMAND --help' for the options of a command and an example.\n"
         "Exit codes: 0 success, 1 the job or a check failed, 2 bad usage or a bad\n"
         "input file. docs/host.md describes every command and file format.\n";
}

// The name is compared exactly, case included, so "Copy" finds no text. A text starts with the
// usage line, goes on to what the command does and, where there is one, a table of options, and
// gives an example.
std::string CommandHelp(const std::string& command) {
  // The layout described for DIR is the one ListSnapshotVMs looks for: a .vmx directly inside each
  // VM folder. The rules that --volumes excludes --since and --start-extent, and that
  // --used-blocks-only needs --volumes, are enforced by RefuseVolumeCopyOptions, whose messages
  // have to agree with the wording here.
  if (command == "copy") {
    // The extent sizes in bytes are 4 KiB for 4096, 64 MiB for 67108864 (16384 times 4096) and 1
    // MiB for the default 1048576 (256 times 4096). A size such as 6000 lies in the range but is
    // no multiple of 4096, so the text rules it out.
    return "usage: dmhost copy --snapshot DIR --out STREAM [options]\n"
           "\n"
           "Copies VMs out of the snapshot folder DIR (one folder per VM, each with its\n"
           ".vmx) into STREAM with the extent reader: each VM's configuration files and\n"
           "its disks as extents. Every copy records change ids, so any stream it writes\n"
           "can be the base of a later --since copy. Disks that are folders are copied\n"
           "whole, node by node, by the file-collection reader into the same stream.\n"
           "With --volumes it copies each VM's guest volumes that live in partitions\n"
           "of its disks instead, each as extents of the partition's bytes.\n"
           "\n"
           "Options:\n"
           "  --snapshot DIR         the snapshot folder\n"
           "  --out STREAM           the stream file to write; - for standard output\n"
           "                         (the text then goes to standard error)\n"
           "  --vm GUID|NAME         copy only this VM, by GUID, display name or folder\n"
           "                         name (repeatable); default: every VM\n"
           "  --since PREVIOUS       send only the extents changed since the copy that\n"
           "                         wrote the stream PREVIOUS\n"
           "  --start-extent DISK=N  start disk DISK at extent N (repeatable), to finish\n"
           "                         a copy that was stopped\n"
           "  --extent-size BYTES    extent size: a multiple of 4096 from 4096 to\n"
           "                         67108864 (default 1048576)\n"
           "  --log-dir DIR          folder for logs and job results\n"
           "                         (default: STREAM.logs next to STREAM; for standard\n"
           "                         output or a device, logs beside the state folder)\n"
           "  --state-dir DIR        change-id state (default:\n"
           "                         $XDG_STATE_HOME/dmhost/changeids or\n"
           "                         ~/.local/state/dmhost/changeids)\n"
           "  --progress WHEN        auto (only on a terminal), always or never\n"
           "  --streams N|auto       N readers at once, each writing one stream of a\n"
           "                         set: STREAM, STREAM.2 ... STREAM.N (never more than\n"
           "                         the image disks); auto: one per image disk, at most\n"
           "                         half the cores; default 1. list, verify, restore and\n"
           "                         --since take a set by its first stream\n"
           "  --compress zstd[:LEVEL]  compress the data in STREAM with zstd, LEVEL 1\n"
           "                         (fastest) to 19 (smallest), default 3; none\n"
           "                         stores it as it is (the default)\n"
           "  --force                replace STREAM when it is an existing file, or a\n"
           "                         link to one (the link is replaced)\n"
           "  --volumes              copy the guest volumes (partitions) of each VM, not\n"
           "                         its disks; not with --since or --start-extent\n"
           "  --used-blocks-only     with --volumes: leave out the blocks an ext2/3/4\n"
           "                         volume's block bitmaps mark free (they restore as\n"
           "                         zeros)\n"
           "\n"
           "Example:\n"
           "  dmhost copy --snapshot /snapshots/ds1 --out full.stream\n"
           "  dmhost copy --snapshot /snapshots/ds1 --out incr.stream --since full.stream\n"
           "  dmhost copy --snapshot /snapshots/ds1 --out set.stream --streams 4\n";
  }
  // The wildcards described here are not those of PathPattern: this text promises [...] and
  // matching that ignores case, while NameMatches knows only * and ? and compares letters as they
  // are. Wording must not be carried over from one to the other.
  if (command == "files") {
    // The example line ending in an escaped backslash prints a single backslash before the line
    // break, so the shell reads both lines as one command. The pattern stands in single quotes so
    // that the shell passes it on unexpanded.
    return "usage: dmhost files --snapshot DIR --vm VM --volume VOLUME --out STREAM\n"
           "                    [options] PATH...\n"
           "\n"
           "Copies files, folders and links of one guest volume of the VM VM (a GUID in\n"
           "any spelling, or the VM folder's name) of the snapshot folder DIR into\n"
           "STREAM with the file-level reader. Each PATH starts with \"/\" inside the\n"
           "volume VOLUME (its name or GUID): a folder brings itself and everything\n"
           "below it, a file or link itself; a last component with *, ? or [...] is a\n"
           "wildcard matched, ignoring case, against names at any depth below the\n"
           "folder before it (folders that match come too). Links are never followed.\n"
           "\n"
           "Options:\n"
           "  --log-dir DIR          folder for logs and job results\n"
           "                         (default: STREAM.logs next to STREAM)\n"
           "  --progress WHEN        auto (only on a terminal), always or never\n"
           "\n"
           "Example:\n"
           "  dmhost files --snapshot /snapshots/ds1 --vm web01 --volume C \\\n"
           "      --out etc.stream '/etc/*.conf' /home/alice\n"
           "  dmhost restore etc.stream --to restored\n";
  }
  // The settings, the job and the output stand outside the brackets of the usage line because all
  // three are required; only --progress and --force may be left out. That sets it apart from copy,
  // which the command overview describes as needing no settings.
  if (command == "run") {
    return "usage: dmhost run --settings SETTINGS.xml --job JOB.xml --out STREAM\n"
           "                  [--progress WHEN] [--force]\n"
           "\n"
           "Loads the settings file, then drives the reader the job file names through\n"
           "its setters, archive files and requests, writing STREAM. docs/host.md and\n"
           "docs/settings.md describe both files with complete examples.\n"
           "\n"
           "Options:\n"
           "  --settings FILE        the settings file\n"
           "  --job FILE             the job file\n"
           "  --out STREAM           the stream file to write\n"
           "  --progress WHEN        auto (only on a terminal), always or never\n"
           "  --force                replace STREAM when it is an existing file\n"
           "\n"
           "Example:\n"
           "  dmhost run --settings sn1.xml --job job-5123.xml --out job-5123.stream\n";
  }
  // The lone - stands for standard input, as the ssh example shows. The text ties exit code 1 to a
  // stream that cannot be read to its end, not to items that are listed as failed or cut.
  if (command == "list") {
    return "usage: dmhost list STREAM|-\n"
           "\n"
           "Prints one line per item of STREAM (how it ended: complete, failed or cut;\n"
           "its size, data bytes and hole bytes; its name), then the totals and the\n"
           "state of the stream. Exit 1 when the stream cannot be read to its end.\n"
           "\n"
           "Example:\n"
           "  dmhost list full.stream\n"
           "  ssh backup-host cat full.stream | dmhost list -\n"
           "\n"
           "A set of streams (copy --streams) is listed stream by stream when named by\n"
           "its first stream.\n";
  }
  // The exit codes follow the scheme in MainHelp: a check that fails is 1, while a missing stream
  // of a set counts as bad input and is 2. The piped example depends on copy sending its own
  // messages to standard error when it writes to -, or they would mix with the stream bytes.
  if (command == "verify") {
    return "usage: dmhost verify STREAM|-\n"
           "\n"
           "Checks every record's checksum, that every item is closed by a complete\n"
           "end-of-file marker, that the end record is there and says the job\n"
           "succeeded, and that every extent lies inside its disk. Exit 0 only when all\n"
           "holds; otherwise prints the first problem with its byte offset.\n"
           "\n"
           "Example:\n"
           "  dmhost verify full.stream\n"
           "  dmhost copy --snapshot /snap --out - | dmhost verify -\n"
           "\n"
           "A set of streams (copy --streams), named by its first stream, is verified\n"
           "stream by stream; a stream of the set that is missing is an error (exit 2).\n";
  }
  // The --force here differs from that of copy and run: there it replaces an existing output file,
  // here it accepts a stream that fails verification. The order of the examples matters as well.
  // The incremental stream holds only changed extents, so the full one is restored first, and both
  // name the same folder so that the second updates the images of the first.
  if (command == "restore") {
    return "usage: dmhost restore STREAM --to DIR [--force] [--progress WHEN]\n"
           "\n"
           "Rebuilds each VM of STREAM under DIR/<VM GUID>/: its configuration files\n"
           "under their names, each disk as a sparse raw image <disk name>.raw of the\n"
           "disk's full size, each folder disk as the folder <disk name>/ with its files,\n"
           "folders, links, modes and times. Restoring an incremental stream onto the\n"
           "folder of an earlier restore updates the images in place. Only what the\n"
           "stream carries is replaced. A stream that fails verification is refused\n"
           "unless --force. A stream file is checked as it is written, and nothing new\n"
           "takes its name before the whole stream has checked out; a pipe, --force and\n"
           "a restore in place onto an earlier restore verify the whole stream first.\n"
           "\n"
           "Options:\n"
           "  --to DIR               the folder to restore into (created if missing)\n"
           "  --force                restore a stream that fails verification\n"
           "  --progress WHEN        auto (only on a terminal), always or never\n"
           "\n"
           "Example:\n"
           "  dmhost restore full.stream --to restored/\n"
           "  dmhost restore incr.stream --to restored/\n"
           "\n"
           "A set of streams (copy --streams), named by its first stream, is restored\n"
           "stream by stream into DIR.\n";
  }
  // The parentheses in the usage line mean that one of the two key sources has to be given, while
  // --create-key is optional. Mode 0600 gives read and write access to the owner alone. Taking the
  // password from standard input keeps it off the command line, so the text has no option that
  // carries it.
  if (command == "password") {
    return "usage: dmhost password (--settings SETTINGS.xml | --key-file FILE) [--create-key]\n"
           "\n"
           "Reads one password from standard input (without echo on a terminal; the\n"
           "line break ends it) and prints its stored, encrypted form for a settings\n"
           "file. The key is the file that setting \"sKeyFile\" of section \"Security\"\n"
           "names, or --key-file; --create-key makes a new key file (mode 0600) when\n"
           "it does not exist. The password itself is never printed or stored.\n"
           "\n"
           "Example:\n"
           "  dmhost password --key-file /etc/dm/key --create-key < secret.txt\n";
  }
  // A partition number of 0 still means a volume made of disk bytes, on a disk without a table.
  // PlanVolumeCopy draws the same line: it counts rows numbered 0 or higher and leaves out
  // negative ones as folders of files.
  if (command == "volumes") {
    return "usage: dmhost volumes --snapshot DIR --vm VM [--log-dir DIR]\n"
           "\n"
           "Lists the guest volumes the VM information service offers for the VM VM (a\n"
           "GUID in any spelling, or its folder's name) of the snapshot folder DIR, one\n"
           "line each under a heading: NAME, GUID, KIND (ext2, ext3, ext4, ntfs, ...;\n"
           "folder for a folder of files the VM folder declares), SIZE, DISK (the disk\n"
           "file below the VM folder) and PARTITION (its number in the disk's table; 0\n"
           "for a disk without a table). '-' stands for what a folder does not have.\n"
           "\n"
           "Options:\n"
           "  --log-dir DIR   keep the service's logs there (default: a temporary\n"
           "                  folder, removed afterwards)\n"
           "\n"
           "Example:\n"
           "  dmhost volumes --snapshot /snapshots/ds1 --vm web01\n";
  }
  // This listing supplies the values other commands ask for: the disk names are those copy takes
  // in --start-extent DISK=N, and the GUID, display name or folder name is what its --vm accepts.
  // The terms in the two texts have to stay the same.
  if (command == "vms") {
    return "usage: dmhost vms --snapshot DIR\n"
           "\n"
           "Lists each VM of the snapshot folder DIR as copy finds it: its display\n"
           "name, GUID and folder, its disks (name as --start-extent takes it, format,\n"
           "size, bytes allocated) and its guest volumes (name and GUID).\n"
           "\n"
           "Example:\n"
           "  dmhost vms --snapshot /snapshots/ds1\n";
  }
  // Both options are in brackets, so the bare command of the first example is complete. By this
  // text a temporary folder goes away only after a full match, which leaves the files of a failed
  // comparison there to look at.
  if (command == "demo") {
    return "usage: dmhost demo [--dir DIR] [--progress WHEN]\n"
           "\n"
           "Builds a sample datastore snapshot in DIR (default: a new temporary folder,\n"
           "removed when every comparison matched): two VMs with .vmx, .nvram and .vmsd\n"
           "files and three sparse disks (raw, VMDK flat and, when qemu-img is\n"
           "installed, VMDK sparse). Copies it, verifies and restores the stream and\n"
           "compares every disk and file with the source; then changes, zeroes and\n"
           "discards extents, copies incrementally with --since, restores onto the\n"
           "first restore and compares again. Exit 0 only when everything matched.\n"
           "\n"
           "Example:\n"
           "  dmhost demo\n"
           "  dmhost demo --dir /tmp/dmhost-demo\n";
  }
  // An empty result is how the caller recognises an unknown command, so the text of a known one
  // must not be empty.
  return "";
}

}  // namespace dmhost
