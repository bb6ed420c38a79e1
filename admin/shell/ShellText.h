#pragma once
// Every text the shell shows passes the translation lookup first; the %s
// placeholders are filled after translation.
#include <QString>
#include <QStringList>

namespace shelltext {

// The display text of an English source text.
QString Translate(const char* source);
// The display text with each %s replaced, in order, by an argument.
QString Format(const char* source, const QStringList& arguments);
// Names joined by ", " (the separator is not translated).
QString JoinNames(const QStringList& names);

}  // namespace shelltext
