// Removing the running copy of the uninstaller once the game is gone.
#pragma once

// Starts the command interpreter (COMSPEC, else /bin/sh) at idle priority
// with a command that deletes the running executable; the path travels as an
// argument of its own, never inside the command text. Nothing is started when
// the interpreter cannot be found. Linux lets a running program's file be
// removed, so the command need not wait for this process to end.
void SelfDelete();
