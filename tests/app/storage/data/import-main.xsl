<?xml version="1.0" encoding="UTF-8"?>
<!-- Imports a style sheet of the same folder and reads a document beside it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="import-lib.xsl"/>
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <out lookup="{document('lookup.xml')/lookup/@value}"><xsl:apply-templates/></out>
  </xsl:template>
</xsl:stylesheet>
