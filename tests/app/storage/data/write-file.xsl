<?xml version="1.0" encoding="UTF-8"?>
<!-- Tries to write a second file beside the output. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:template match="/">
    <exsl:document href="written.xml"><written/></exsl:document>
    <out/>
  </xsl:template>
</xsl:stylesheet>
