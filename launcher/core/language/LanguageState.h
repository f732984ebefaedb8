#pragma once
// The loaded language file of the language-text module: the parsed "SprachWahl.xml" and
// whether a load has worked. Only GetXmlText sets them; they live until the launcher ends.
#include <memory>

#include "platform/xml/xml.h"

extern std::unique_ptr<plat::xml::XmlDocument> objSprachWahl;
extern bool blnSprachWahlLoaded;
