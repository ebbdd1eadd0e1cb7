// The plug-in library is the reader code of readers/ linked whole; its
// dynamic symbol table is cut down to the three factories and
// m_ProxyDecryptedPassword by exports.map. Nothing else lives here.
