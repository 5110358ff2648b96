<?xml version="1.0" encoding="UTF-8"?>
<!-- Reads a document over the network. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><out><xsl:value-of select="document('http://127.0.0.1:9/x.xml')/x"/></out></xsl:template>
</xsl:stylesheet>
