<?xml version="1.0" encoding="UTF-8"?>
<!-- Test XML document: the root's name and title of its input. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/"><summary of="{name(/*)}"><xsl:value-of select="/*/title"/></summary></xsl:template>
</xsl:stylesheet>
