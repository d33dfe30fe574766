#pragma once
// textCodecNamed: QTextCodec::codecForName behind a standard mutex. Boxes resolve their
// encodings on their own threads; Qt guards its codec cache with a lock of its own, which
// ThreadSanitizer cannot see, so every concurrent look-up would read as a race. Codecs live
// for the process; converting with one needs no lock.

#include <QByteArray>

class QTextCodec;

// Null when Qt knows no codec of that name.
QTextCodec* textCodecNamed(const QByteArray& name);
