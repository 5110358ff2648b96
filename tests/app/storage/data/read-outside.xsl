<?xml version="1.0" encoding="UTF-8"?>
<!-- Reads a document from outside its folder. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><out><xsl:value-of select="document('../secret.xml')/secret"/></out></xsl:template>
</xsl:stylesheet>
