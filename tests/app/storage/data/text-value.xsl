<?xml version="1.0" encoding="UTF-8"?>
<!-- The string value of the input. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="/">[<xsl:value-of select="string-length(string(/))"/>:<xsl:value-of select="substring(string(/), 1, 40)"/>]</xsl:template>
</xsl:stylesheet>
